// Every text the driver shows the user, as the Windows-1250 bytes the host
// receives. Format texts take their printf arguments in the order given;
// they are made with ToWindows1250Format, which plans their conversions.
#pragma once

#include "common/message_format.h"
#include "common/windows1250.h"

namespace pbxdrv::messages {

// Record mode: the list of internal trunks, followed by the list itself.
inline constexpr auto kInternalLinesSet = ToWindows1250(u8"Postavljene su interne linije: ");

// Line assembler.
inline constexpr auto kPacketReceived = ToWindows1250(u8"Primljen je paket podataka:");
inline constexpr auto kPacketTooShort = ToWindows1250(u8"Primljeni su podaci premale dužine");
inline constexpr auto kPartialPacket = ToWindows1250(u8"Primljen je dio paketa podataka:");

// Trace file.
inline constexpr auto kTraceWriteFailed = ToWindows1250(u8"Nije uspjelo zapisivanje u TRACE datoteku");

// Call records: calling, called, pulses.
inline constexpr auto kWrongDateCall =
    ToWindows1250Format(u8"Primljeno je - Razgovor s pogrešnim datumom, sa broja %s, pozvano %s, impulsi %d");
// Calling, called, trunk, pulses, start day, month, year, hour, minute.
inline constexpr auto kInternalOrIncomingCall = ToWindows1250Format(
    u8"Primljeno je - interni ili dolazni razgovor %s-%s, trunk %s, impulsi %d, početak %02d.%02d.%04d. %02d:%02d");
inline constexpr auto kBetweenExchangesCall = ToWindows1250Format(
    u8"Primljeno je - interni razgovor između centrala  %s-%s, trunk %s, impulsi %d, početak %02d.%02d.%04d. "
    u8"%02d:%02d");
inline constexpr auto kOutgoingCall = ToWindows1250Format(
    u8"Primljeno je - razgovor sa broja %s, pozvano %s, trunk %s, impulsi %d, početak %02d.%02d.%04d. %02d:%02d");

// Command port.
inline constexpr auto kLineNotActive = ToWindows1250(u8"Linija prema telefonskoj centrali nije aktivna");
inline constexpr auto kCommandsNotAccepted = ToWindows1250(u8"Telefonska centrala ne prihvaća komande");

// Category change.
inline constexpr auto kCategoryNotChanged = ToWindows1250(u8"Telefonska centrala nije izvršila promjenu kategorije");
inline constexpr auto kCategoryChanged = ToWindows1250(u8"Promjena kategorije je izvršena");
inline constexpr auto kCategoryRefused =
    ToWindows1250(u8"Telefonska centrala nije izvršila promjenu kategorije (nije dozvoljeno)");

// Job loop. kAllowSent and kBarSent take the directory; kUnknownCommand the
// command's first character and the directory; kJobGivenUp the attempts.
inline constexpr auto kAllowSent = ToWindows1250Format(u8"Poslano je: Dozvola vanjske linije za %s");
inline constexpr auto kBarSent = ToWindows1250Format(u8"Poslano je: Zabrana vanjske linije za %s");
inline constexpr auto kUnknownCommand = ToWindows1250Format(u8"Nije poslano: Nepoznata komanda %c za %s");
inline constexpr auto kUnsafeJobFields = ToWindows1250(u8"Nije poslano: Neispravan broj ili kategorija");
inline constexpr auto kAnswerTimedOut = ToWindows1250(u8"Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
inline constexpr auto kJobWillBeResent = ToWindows1250(u8"Zahtjev će ponovo biti poslan");
inline constexpr auto kJobGivenUp = ToWindows1250Format(u8"Zahtjev je odbačen nakon %d pokušaja");
inline constexpr auto kAwaitingAnswer = ToWindows1250(u8"Čekanje na odgovor Telefonske centrale");

}  // namespace pbxdrv::messages
