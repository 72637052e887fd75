// Reference-counted texts with their bookkeeping in front of the characters,
// so that a HostString is one pointer wide and its Text reads as a plain
// zero-terminated string.
#include "platform/host_string.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Sits directly in front of the characters that Text points to; length and capacity leave out the
// terminating zero.
struct HostStringHeader {
    int32_t references;  // negative: the shared empty text, never freed
    int32_t length;
    int32_t capacity;
};

struct EmptyHostString {
    HostStringHeader header;
    char text[4];
};

// Recognised by its address, not its contents; one object serves every empty text, so emptying a
// string needs no allocation.
EmptyHostString g_emptyText = {{-1, 0, 0}, {0, 0, 0, 0}};

char* EmptyText() { return g_emptyText.text; }

// Steps back over the 12-byte header. Callers rule out null with IsShared first, since null has no
// header in front of it.
HostStringHeader* HeaderOf(char* text) { return reinterpret_cast<HostStringHeader*>(text - sizeof(HostStringHeader)); }

bool IsShared(const char* text) { return text == nullptr || text == g_emptyText.text; }

// Acquire-release ordering makes every other thread's use of the block finish before the thread
// that takes the count to 0 frees it.
void DropReference(char* text) {
    if (IsShared(text)) return;
    HostStringHeader* header = HeaderOf(text);
    if (__atomic_sub_fetch(&header->references, 1, __ATOMIC_ACQ_REL) == 0) std::free(header);
}

}  // namespace

extern "C" {

// Overwrites Text without dropping a reference, so it is meant for memory that holds no text yet.
void HostStringInit(HostString* text) {
    if (text) text->Text = EmptyText();
}

// The new block is filled before the old reference is dropped, so value may point into the
// string's own characters, and a failed allocation leaves the old text in place.
int HostStringAssign(HostString* text, const char* value) {
    if (!text) return 1;
    size_t length = value ? std::strlen(value) : 0;
    if (length == 0) {
        DropReference(text->Text);
        text->Text = EmptyText();
        return 0;
    }
    // Keeps header, characters and terminating zero together within INT32_MAX, so the length also
    // fits its 32-bit field.
    if (length > INT32_MAX - sizeof(HostStringHeader) - 1) return 1;
    // For "abc" this asks for 12 + 3 + 1 = 16 bytes.
    auto* header = static_cast<HostStringHeader*>(std::malloc(sizeof(HostStringHeader) + length + 1));
    if (!header) return 1;
    header->references = 1;
    header->length = static_cast<int32_t>(length);
    header->capacity = static_cast<int32_t>(length);
    char* characters = reinterpret_cast<char*>(header + 1);
    std::memcpy(characters, value, length + 1);
    DropReference(text->Text);
    text->Text = characters;
    return 0;
}

void HostStringRelease(HostString* text) {
    if (!text) return;
    DropReference(text->Text);
    // Back at the shared empty text, a second release does nothing.
    text->Text = EmptyText();
}

}  // extern "C"

namespace pbxrt {

const char* HostStringText(const HostString& text) { return text.Text ? text.Text : EmptyText(); }

size_t HostStringLength(const HostString& text) {
    if (IsShared(text.Text)) return 0;
    return static_cast<size_t>(HeaderOf(text.Text)->length);
}

void HostStringCopy(HostString* destination, const HostString& source) {
    if (!destination || destination->Text == source.Text) return;
    // Counted before the destination's old text is dropped. Relaxed order is enough, because the
    // source's own reference keeps the block alive meanwhile.
    if (!IsShared(source.Text)) __atomic_add_fetch(&HeaderOf(source.Text)->references, 1, __ATOMIC_RELAXED);
    DropReference(destination->Text);
    destination->Text = IsShared(source.Text) ? EmptyText() : source.Text;
}

}  // namespace pbxrt
