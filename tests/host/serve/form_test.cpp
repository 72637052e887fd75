// The fields of query strings and forms: read strictly, every mistake
// refused with a message, and the calls' and report's fields turned into
// queries (an empty field being no filter).
#include <gtest/gtest.h>

#include "host/serve/call_request.h"
#include "host/serve/form.h"

namespace {

using namespace pbxhost;

// The parser takes the accepted names from its caller. These are the ones most form tests pass, so
// "sort" counts as unknown in the refusal cases although the call query accepts it.
const std::vector<std::string> kNames = {"from", "to", "extension", "prefix", "q"};

// One FormFields serves all four parses. The second leaves it with no fields, so a parse has to
// start afresh and not add to what the form held before.
TEST(FormFields, AreDecodedAndAnEmptyOneIsKeptEmpty) {
    FormFields form;
    std::string error;
    // Both ways of writing a special character are here: %2B gives a literal plus while a bare +
    // gives a space, so "%2B385+1" reads as "+385 1". The two escapes in q are the UTF-8 bytes of
    // a single letter.
    ASSERT_TRUE(ParseFormFields("from=2026-01-02&extension=&prefix=%2B385+1&q=%C5%A1", kNames, form, error)) << error;
    EXPECT_EQ(form.Value("from"), "2026-01-02");
    EXPECT_TRUE(form.Has("extension"));
    EXPECT_EQ(form.Value("extension"), "");
    EXPECT_EQ(form.Value("prefix"), "+385 1");
    EXPECT_EQ(form.Value("q"), "\xC5\xA1");
    // Has is what tells a field that was never sent from one sent empty, since Value gives "" for
    // the empty one.
    EXPECT_FALSE(form.Has("to"));
    ASSERT_TRUE(ParseFormFields("", kNames, form, error));
    EXPECT_TRUE(form.fields.empty());
    // Empty pieces between ampersands are skipped and not taken as nameless fields.
    ASSERT_TRUE(ParseFormFields("&&from=1&&", kNames, form, error)) << error;
    EXPECT_EQ(form.Value("from"), "1");
    // A name without an equals sign still counts as present.
    ASSERT_TRUE(ParseFormFields("q", kNames, form, error)) << error;
    EXPECT_TRUE(form.Has("q"));
}

TEST(FormFields, MistakesAreRefusedNamingTheField) {
    struct Case {
        std::string text;
        // A fragment looked for anywhere in the message, so the wording around it may change
        // freely.
        const char* says;
    };
    // A plain unknown name is quoted back in the message, but one with markup characters is
    // replaced by a fixed phrase. The UTF-8 cases sit just outside what is allowed: ED A0 80 would
    // be U+D800, F4 90 80 80 would be U+110000, and C2 85 is U+0085.
    const Case cases[] = {
        {"from=%", "malformed"},
        {"from=%4", "malformed"},
        {"from=%G1", "malformed"},
        {"fr%6", "malformed"},
        {"sort=start", "unknown field 'sort'"},
        {"%3Cscript%3E=1", "unknown field a field of another name"},
        {"from=1&from=2", "given twice"},
        {"q=" + std::string(257, 'x'), "too long"},
        {"q=%00", "not one line"},
        {"q=a%0Ab", "not one line"},
        {"q=%7F", "not one line"},
        {"q=%C3", "not one line"},           // cut short
        {"q=%C0%AF", "not one line"},        // overlong '/'
        {"q=%ED%A0%80", "not one line"},     // a surrogate
        {"q=%F4%90%80%80", "not one line"},  // past U+10FFFF
        {"q=%C2%85", "not one line"},        // a C1 control
    };
    for (const Case& test : cases) {
        // Cut to 40 characters so that the 257-character case doesn't flood the log.
        SCOPED_TRACE(test.text.substr(0, 40));
        FormFields form;
        std::string error;
        EXPECT_FALSE(ParseFormFields(test.text, kNames, form, error));
        EXPECT_NE(error.find(test.says), std::string::npos) << error;
    }
    std::string many;
    for (size_t index = 0; index <= kMaxFormFields; ++index) {
        many += "q=1&";
    }
    FormFields form;
    std::string error;
    EXPECT_FALSE(ParseFormFields(many, {"q"}, form, error));
}

TEST(FormFields, EncodingReadsBackTheSame) {
    // The third text holds the characters that have a meaning in a form. Left unescaped, its +
    // would come back as a space and its & would end the field.
    const std::string texts[] = {"", "plain", "a b+c&d=e%f", "\xC5\xA1\xC4\x8D", "2026-01-01", "~._-"};
    for (const std::string& text : texts) {
        std::string decoded;
        ASSERT_TRUE(DecodeFormText(EncodeFormText(text), decoded));
        EXPECT_EQ(decoded, text);
    }
    // A space is written as %20, although the decoder also accepts + for it.
    EXPECT_EQ(EncodeFormText("a b&c"), "a%20b%26c");
}

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
// Since parsing must succeed here, a refusal in the tests below comes from the request readers and
// not from the parser.
FormFields Fields(const std::string& text, const std::vector<std::string>& names) {
    FormFields form;
    std::string error;
    EXPECT_TRUE(ParseFormFields(text, names, form, error)) << error;
    return form;
}

TEST(CallRequests, FieldsBecomeTheQueryAndReadBackFromItsLinks) {
    CallQuery query;
    std::string error;
    ASSERT_TRUE(ReadCallQuery(Fields("from=2026-01-01&to=2026-01-31&extension=201&prefix=00&exchange=hq&"
                                     "min_cost=0.5&max_cost=12&sort=cost&order=desc&after=17&limit=20",
                                     CallFieldNames()),
                              query, error))
        << error;
    EXPECT_EQ(query.filter.fromDate, "2026-01-01");
    EXPECT_EQ(query.filter.toDate, "2026-01-31");
    EXPECT_EQ(query.filter.extension, "201");
    EXPECT_EQ(query.filter.numberPrefix, "00");
    EXPECT_EQ(query.filter.exchange, "hq");
    // Costs are held in millionths: 0.5 becomes 500000 and 12 becomes 12000000.
    EXPECT_EQ(query.minCostMicros, 500000);
    EXPECT_EQ(query.maxCostMicros, 12000000);
    EXPECT_EQ(query.order, CallOrder::Cost);
    EXPECT_TRUE(query.descending);
    EXPECT_EQ(query.afterId, 17);
    EXPECT_EQ(query.limit, 20);
    // A page's links keep everything but its key.
    CallQuery again;
    // The first query had after=17. Its text must leave that out, so the second reading ends with
    // afterId 0 while filters, order and limit survive.
    ASSERT_TRUE(ReadCallQuery(Fields(CallQueryText(query), CallFieldNames()), again, error)) << error;
    EXPECT_EQ(again.filter.fromDate, query.filter.fromDate);
    EXPECT_EQ(again.filter.exchange, query.filter.exchange);
    EXPECT_EQ(again.minCostMicros, query.minCostMicros);
    EXPECT_EQ(again.maxCostMicros, query.maxCostMicros);
    EXPECT_EQ(again.order, query.order);
    EXPECT_EQ(again.descending, query.descending);
    EXPECT_EQ(again.limit, query.limit);
    EXPECT_EQ(again.afterId, 0);

    // The query still holds the values of the first reading, so this also shows that every reading
    // resets it: the limit of 20 goes back to the default page size.
    ASSERT_TRUE(ReadCallQuery(Fields("from=&to=&extension=&sort=&order=", CallFieldNames()), query, error));
    EXPECT_TRUE(query.filter.fromDate.empty());
    EXPECT_EQ(query.order, CallOrder::Start);
    EXPECT_TRUE(query.descending) << "newest first unless told otherwise";
    EXPECT_EQ(query.limit, kDefaultPageSize);
    // Values equal to the defaults are left out of the link text, so a default query gives an
    // empty string.
    EXPECT_EQ(CallQueryText(query), "");
    ASSERT_TRUE(ReadCallQuery(Fields("sort=duration", CallFieldNames()), query, error));
    EXPECT_FALSE(query.descending) << "smallest first for the other orders";
}

TEST(CallRequests, EveryFieldRefusesWhatItCannotMean) {
    // Each text is a well-formed form, so only its meaning is at fault. Some pairs are fine field
    // by field and fail together, such as a start date after the end date or after with before.
    // The cost 1.1234567 has seven decimals, one more than millionths can hold.
    const char* bad[] = {
        "from=2026-13-01",
        "from=2026-02-30",
        "to=26-01-01",
        "from=2026-01-01T00:00",
        "from=2026-02-01&to=2026-01-31",
        "min_cost=-1",
        "max_cost=1e3",
        "min_cost=1.1234567",
        "min_cost=2&max_cost=1",
        "min_cost=99999999999",
        "sort=random",
        "order=up",
        "after=0",
        "after=-3",
        "after=12a",
        "after=9999999999999999",
        "after=1&before=2",
        "limit=0",
        "limit=501",
        "limit=ten",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        CallQuery query;
        std::string error;
        EXPECT_FALSE(ReadCallQuery(Fields(text, CallFieldNames()), query, error));
        EXPECT_FALSE(error.empty());
    }
    for (const char* text : {"period=week", "from=yesterday"}) {
        CallFilter filter;
        ReportPeriod period = ReportPeriod::None;
        std::string error;
        EXPECT_FALSE(ReadReportRequest(Fields(text, ReportFieldNames()), filter, period, error)) << text;
    }
    CallFilter filter;
    // Starts as None, so that finding Month below proves the reader wrote it.
    ReportPeriod period = ReportPeriod::None;
    std::string error;
    ASSERT_TRUE(ReadReportRequest(Fields("period=month&from=2026-03-01", ReportFieldNames()), filter, period, error));
    EXPECT_EQ(period, ReportPeriod::Month);
    EXPECT_EQ(filter.fromDate, "2026-03-01");
}

}  // namespace
