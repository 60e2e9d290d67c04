/*
 * Tests the JSON layer used for the records in both directions. On the writing side it checks
 * layout, member order, escapes and how empty optionals appear. On the reading side it checks key
 * matching, null handling, strict types, the nesting limit and repair of bad UTF-8. It also checks
 * that the parser agrees with the reference parser, json::Value::parse, and that reading a record
 * straight from text gives the same verdict, record and error as parsing first and then calling
 * readValue. The helpers readOk and readFails wrap json::read for single-text checks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json/json.h"
#include "records/records.h"

using namespace zelnor;

namespace {

// Starts from a value-initialized T and reports a failed read as a non-fatal expectation with the
// text and message, then still returns the record so the test can go on checking.
template <class T>
T readOk(std::string_view text) {
    T out{};
    auto r = json::read(text, out);
    EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message());
    return out;
}

template <class T>
bool readFails(std::string_view text) {
    T out{};
    return !json::read(text, out).has_value();
}

}  // namespace

// The expected text shows the nested user and subscription records written in full with default
// values, even though the input had neither.
TEST(JsonWrite, AuthAnswerWithOnlySuccessAndMessageKeepsNestedRecordsAndDropsEmptyMembers) {
    auto a = readOk<AuthResponse>(R"({"success":true,"message":"ok"})");
    EXPECT_EQ(json::write(a),
              R"({"success":true,"user":{"id":"","phone":"","role":"","is_authenticated":false},)"
              R"("subscription":{"plan_name":"","plan_type":"","traffic_total_mb":0,"traffic_used_mb":0,)"
              R"("traffic_remaining_mb":0,"days_left":0,"expires_at":"","status":""},"message":"ok"})");
}

// A default record writes its unset optional lists and ui_texts as null with the error member
// last. Emplacing empty ones changes them to [] and {}, so null and empty stay distinct.
TEST(JsonWrite, FailedBootstrapHasNullListsAndNullUiTexts) {
    BootstrapResponse b;
    b.Error = "x";
    const std::string s = json::write(b);
    EXPECT_NE(s.find(R"("servers":null,"games":null)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("ui_texts":null})"), std::string::npos) << s;
    EXPECT_TRUE(s.ends_with(R"("error":"x"})")) << s;

    b.Servers.emplace();
    b.Config.UITexts.emplace();
    const std::string t = json::write(b);
    EXPECT_NE(t.find(R"("servers":[])"), std::string::npos) << t;
    EXPECT_NE(t.find(R"("ui_texts":{})"), std::string::npos) << t;
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"\\", R"("q\"\\")"},
        {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"سلام\xE2\x80\x8C", "\"سلام\xE2\x80\x8C\""},  // Persian with a zero-width non-joiner stays as is
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // cut-off sequence: one U+FFFD per byte
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // overlong
        {"\xF0\x9F\x87\xA9", "\"\xF0\x9F\x87\xA9\""},        // emoji kept
    };
    for (const auto& c : cases) EXPECT_EQ(json::write(c.in), c.out) << c.in;
}

// Map keys are written in byte order, so "Zed" comes before "game" because 'Z' (0x5A) sorts below
// 'g' (0x67). Record members keep their declared order instead, with announcement_text ahead of
// announcement_enabled. With indent 2, the nested map is indented 4 spaces.
TEST(JsonWrite, MapsInKeyByteOrderAndIndentedLayout) {
    ResultMap m{{"success", true}, {"game", "x"}, {"processes", json::Value::array({"a.exe"})}, {"Zed", 1}};
    EXPECT_EQ(json::write(m), R"({"Zed":1,"game":"x","processes":["a.exe"],"success":true})");

    GlobalAppConfig c;
    c.UITexts = StringMap{{"b", "2"}, {"a", "1"}};
    c.TunnelMTU = 1400;
    EXPECT_EQ(json::write(c, 2),
              "{\n  \"announcement_text\": \"\",\n  \"announcement_enabled\": false,\n  \"client_version\": \"\",\n"
              "  \"client_download_url\": \"\",\n  \"default_dns\": \"\",\n  \"tunnel_mtu\": 1400,\n"
              "  \"ui_texts\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}");
    // An emplaced empty Targets writes as [] while the unset logs writes as null.
    DiagnosticsResponse d;
    d.Targets.emplace();
    EXPECT_EQ(json::write(d, 2), "{\n  \"targets\": [],\n  \"logs\": null\n}");
}

// Keys match exactly or case-insensitively. An exact match wins whichever side of the folded one
// it appears on.
TEST(JsonRead, KeysMatchExactlyOrIgnoringCaseAndExactWins) {
    auto u = readOk<UserProfile>(R"({"ID":"upper","Phone":"0912","is_Authenticated":true,"extra":{"deep":[1]}})");
    EXPECT_EQ(u.ID, "upper");
    EXPECT_EQ(u.Phone, "0912");
    EXPECT_TRUE(u.IsAuthenticated);
    EXPECT_EQ(readOk<UserProfile>(R"({"ID":"folded","id":"exact"})").ID, "exact");
    EXPECT_EQ(readOk<UserProfile>(R"({"id":"exact","iD":"folded"})").ID, "exact");
}

// A null for a plain member leaves its old value, while a null for an optional member resets it to
// empty. A whole-document null yields a default record.
TEST(JsonRead, NullAndAbsentMembers) {
    GameItem g;
    g.Name = "kept";
    g.ProcessNames = std::vector<std::string>{"a.exe"};
    ASSERT_TRUE(json::read(R"({"name":null,"process_names":null,"id":null})", g));
    EXPECT_EQ(g.Name, "kept");
    EXPECT_FALSE(g.ProcessNames.has_value());

    auto b = readOk<BootstrapResponse>("null");
    EXPECT_EQ(json::write(b), json::write(BootstrapResponse{}));

    auto c = readOk<GlobalAppConfig>(R"({"ui_texts":{"auth_title":"t"}})");
    ASSERT_TRUE(c.UITexts.has_value());
    EXPECT_EQ(c.UITexts->at("auth_title"), "t");
    // An empty array is read as an engaged empty list, not as absent, so it writes back as [].
    EXPECT_EQ(json::write(readOk<GameItem>(R"({"process_names":[]})").ProcessNames), "[]");
}

// Integers must be plain integer literals in range, so fractions, exponents, quoted numbers,
// booleans and 2^63 all fail, as do wrong outer shapes, truncation and trailing text.
TEST(JsonRead, WrongTypesAndBadTextFail) {
    const char* bad[] = {
        R"({"port":443.5})",      R"({"port":"443"})",       R"({"port":1e2})",
        R"({"port":9223372036854775808})", R"({"port":true})", R"({"name":{}})",
        R"({"name":5})",          R"([])",                   R"("text")",
        R"({"port":4)",           "",                        "<html>nope</html>",
        R"({"name":"a"} x)",      R"({"ping_ms":-1.0})",
    };
    for (const char* t : bad) EXPECT_TRUE(readFails<ServerNode>(t)) << t;
    // Both int64 limits are accepted exactly, so the range check rejects only values past them.
    EXPECT_EQ(readOk<ServerNode>(R"({"port":-9223372036854775808})").Port, INT64_MIN);
    EXPECT_EQ(readOk<ServerNode>(R"({"port":9223372036854775807})").Port, INT64_MAX);
    // A single wrong element deep inside a list or map fails the whole read rather than being
    // skipped.
    EXPECT_TRUE(readFails<BootstrapResponse>(R"({"games":[{"process_names":["a",1]}]})"));
    EXPECT_TRUE(readFails<BootstrapResponse>(R"({"config":{"ui_texts":{"a":1}}})"));
    EXPECT_TRUE(readFails<BootstrapResponse>(R"({"success":"true"})"));
}

// 100000 unclosed brackets and 20000 closed ones must be refused quickly without overflowing the
// stack. A 20 MB string is still read in full, so length alone is no reason to refuse.
TEST(JsonRead, HostileInputsNeitherCrashNorHang) {
    std::string deep(100000, '[');
    EXPECT_TRUE(readFails<BootstrapResponse>(deep));
    std::string deepClosed = std::string(20000, '[') + std::string(20000, ']');
    EXPECT_TRUE(readFails<BootstrapResponse>(deepClosed));
    // Refused even where the reader would skip it: copying or writing it would recurse 20,000 times.
    std::string deepInside = R"({"version_hash":"v","x":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
    EXPECT_TRUE(readFails<BootstrapResponse>(deepInside));
    std::string huge = R"({"version_hash":")" + std::string(20'000'000, 'a') + R"("})";
    EXPECT_EQ(readOk<BootstrapResponse>(huge).VersionHash.size(), 20'000'000u);
    const std::string full = R"({"success":true,"servers":[{"id":"a","port":443}],"games":[{"id":1}]})";
    // Every proper prefix of a valid document, starting with the empty string at n = 0, must be
    // refused.
    for (std::size_t n = 0; n < full.size(); ++n) EXPECT_TRUE(readFails<BootstrapResponse>(full.substr(0, n))) << n;
}

TEST(JsonRead, NestingIsRefusedPastTheLimitOnly) {
    // For '{' the first level is a bare brace and each deeper level adds "k":{, so depth 3 gives
    // {"k":{"k":{}}}.
    auto nested = [](std::size_t depth, char open, char close) {
        std::string t;
        for (std::size_t i = 0; i < depth; ++i) t += open == '{' && i > 0 ? "\"k\":{" : std::string(1, open);
        return t + std::string(depth, close);
    };
    struct Case {
        std::string text;
        bool ok;
    };
    // The fifth case wraps two branches of depth kMaxDepth - 1 in one array for a total depth of
    // kMaxDepth, which shows that depth follows the deepest branch and is not summed across
    // siblings.
    const Case cases[] = {
        {nested(json::kMaxDepth, '[', ']'), true},
        {nested(json::kMaxDepth + 1, '[', ']'), false},
        {nested(json::kMaxDepth, '{', '}'), true},
        {nested(json::kMaxDepth + 1, '{', '}'), false},
        {"[" + nested(json::kMaxDepth - 1, '[', ']') + "," + nested(json::kMaxDepth - 1, '{', '}') + "]", true},
        {"[\"" + std::string(1000, '[') + "\\\"[\"]", true},  // brackets inside strings are text
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).has_value(), c.ok) << c.text.substr(0, 80);

    // Builds a 20001-level value directly, without the parser, to check that nestedDeeperThan
    // catches depth in values not produced by parsing.
    json::Value deep = json::Value::array();
    json::Value* inner = &deep;
    for (int i = 0; i < 20000; ++i) inner = &inner->emplace_back(json::Value::array());
    EXPECT_TRUE(json::nestedDeeperThan(deep, json::kMaxDepth));
    EXPECT_FALSE(json::nestedDeeperThan(json::parse(cases[0].text).value(), json::kMaxDepth));
}

// Every text our parser takes or refuses as the reference parser does (where the text is
// valid UTF-8 without lone surrogates, which we read as U+FFFD instead of refusing), to the
// same value and the same kind of number.
TEST(JsonParse, AgreesWithTheReferenceParser) {
    // The ternary tests 7 first, so i = 0 and i = 77 give \n, and i = 11 gives Persian text. i =
    // 13 gives an escaped é and a surrogate pair, which together exercise escapes, multi-byte text
    // and pair joining in one long string.
    std::string longString = "\"";
    for (int i = 0; i < 300; ++i) longString += i % 7 == 0 ? "\\n" : i % 11 == 0 ? "سلام" : i % 13 == 0 ? "\\u00e9\\ud83d\\ude00" : "ab";
    longString += "\"";
    const std::string texts[] = {
        " \t\n\r[1, -1, 0, -0, 1.5, -2.5e3, 1E2, 0e0, 1e-400, -1e-400, 18446744073709551615, 18446744073709551616,"
        " -9223372036854775808, -9223372036854775809, 123456789012345678901234567890, 0.1, 2.2250738585072014e-308] ",
        "\xEF\xBB\xBF{\"a\":1}", R"({"a":1,"a":[2],"b":{},"c":[],"a":{"x":null}})",
        R"("\"\\\/\b\f\n\r\t\u00e9\u0000\u20AC")", R"({"":true,"k":false,"n":null})", longString,
        R"([[[],{}],{"a":[{"b":[1,{"c":"d"}]}]}])",
        // refused
        "", " ", "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "1.e5", "[1,]", R"({"a":1,})", "{a:1}", "[1 2]",
        "\"a\nb\"", "\"a\tb\"", R"("\x")", R"("\u12")", R"("\u12G4")", "tru", "nul", "falsey", "[", "]", R"({"a")",
        R"({"a":})", R"({"a" 1})", R"({1:1})", "\"abc", "NaN", "Infinity", "-Infinity", "'a'", "[1]]", "{}{}", "1e400",
        "-1e400", "[1e99999999999999999999]", "\xEF\xBB", "\xEF\xBB\xBF", "[\"a\"\"b\"]", "nulll", "[-]", "[0x10]",
        std::string("[1,\0]", 5), std::string("\"a\0\"", 4),
    };
    // The reference parser reports refusal by throwing, so its verdict is taken from whether parse
    // throws.
    for (const std::string& t : texts) {
        json::Value reference;
        bool referenceTakes = true;
        try {
            reference = json::Value::parse(t);
        } catch (const json::Value::exception&) {
            referenceTakes = false;
        }
        auto ours = json::parse(t);
        ASSERT_EQ(ours.has_value(), referenceTakes) << t << " -> " << (ours ? ours->dump() : ours.error().message());
        if (!ours) {
            // Every refusal from our parser carries the same message prefix.
            EXPECT_TRUE(ours.error().message().starts_with("invalid JSON: ")) << ours.error().message();
            continue;
        }
        EXPECT_EQ(ours->dump(), reference.dump()) << t;
        // The same kinds, element by element (an unsigned and a signed 5 compare equal).
        std::vector<std::pair<const json::Value*, const json::Value*>> pending{{&*ours, &reference}};
        while (!pending.empty()) {
            auto [a, b] = pending.back();
            pending.pop_back();
            ASSERT_EQ(a->type(), b->type()) << t << ": " << a->dump();
            if (a->is_array())
                for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &(*b)[i]);
            if (a->is_object())
                for (const auto& [k, v] : a->items()) pending.emplace_back(&v, &b->at(k));
        }
    }
    // -1e-400 underflows to zero, and the sign must survive as negative zero.
    EXPECT_TRUE(std::signbit(json::parse("-1e-400")->get<double>()));
    // The reference parser stops at a NUL byte; here it is text after the value, refused.
    EXPECT_FALSE(json::parse(std::string("{}\0x", 4)).has_value());
}

// Records are read straight from the text; the verdict, the record and any error are those of
// reading the parsed document, rule for rule.
template <class T>
void readsAsTheDocumentDoes(const std::string& text) {
    // The direct read and the parse-then-readValue route must agree on success. When both succeed,
    // the two records must write the same text; when both fail, the error messages must match.
    T fromText{}, fromDocument{};
    const auto direct = json::read(text, fromText);
    // An immediately invoked lambda merges the parse error and the readValue error into one
    // Result, so either can be compared with the direct read's error.
    Result<void> viaDocument = [&]() -> Result<void> {
        auto v = json::parse(text);
        if (!v) return std::unexpected(v.error());
        return json::readValue(*v, fromDocument);
    }();
    ASSERT_EQ(direct.has_value(), viaDocument.has_value()) << text << " -> " << (direct ? "read" : direct.error().message());
    if (direct) EXPECT_EQ(json::write(fromText), json::write(fromDocument)) << text;
    else EXPECT_EQ(direct.error().message(), viaDocument.error().message()) << text;
}

TEST(JsonRead, StraightFromTheTextAsFromTheDocument) {
    const std::string texts[] = {
        R"({"id":"a","ID":"b"})", R"({"ID":"b","id":"a"})", R"({"ID":"x","Id":"y"})", R"({"Id":"y","ID":"x"})",
        R"({"id":"a","id":"b"})", R"({"\u0069d":"x"})", R"({"i\u0064":"y","id":"z","\u0069\u0064":"w"})",
        R"({"servers":[{"id":"a"}],"servers":[{"id":"b","PORT":1}]})", R"({"servers":[{"id":"a"}],"SERVERS":null})",
        R"({"config":{"ui_texts":{"a":"1","a":"2","b":"3"}},"config":{"ui_texts":{"c":"4"}}})",
        R"({"user":{"id":5},"success":"x"})", R"({"success":"x","user":{"id":5}})", R"({"servers":[{"port":"1"}]})",
        R"({"success":true} x)", R"({"servers":[1,]})", R"({"games":[{"process_names":["a",1]}]})",
        R"({"servers":null,"games":[]})", R"({"servers":{}})", R"({"user":null})", R"({"user":[]})", R"("text")", "[]",
        "null", " \xEF\xBB\xBF{}", "\xEF\xBB\xBF{\"version_hash\":\"h\"}", "{\"version_hash\":\"\xFF\"}", "",
        R"({"version_hash":"v","x":[[[{"a":[]}]]],"y":{"z":null}})", R"({"version_hash":"v",})", R"({"version_hash" "v"})",
        R"({"servers":[{"id":"a"} {"id":"b"}]})", R"({"servers":[{"id":"a"},{"id":"b"}],"success":true,"user":{"ID":"u"}})",
        R"({"subscription":{"days_left":1e2}})", R"({"subscription":{"days_left":18446744073709551615}})",
        R"({"games":[{"id":-1,"process_names":null}]})", R"({"games":[{"id":1,"process_names":[]}],"games":null})",
        R"({"config":{"ui_texts":null}})", R"({"config":{"ui_texts":[]}})", R"({"config":[]})",
        "{\"servers\":[" + std::string(70, '[') + std::string(70, ']') + "]}",
    };
    for (const std::string& t : texts) {
        readsAsTheDocumentDoes<BootstrapResponse>(t);
        readsAsTheDocumentDoes<UserProfile>(t);
        readsAsTheDocumentDoes<ServerNode>(t);
    }
}

TEST(JsonRead, LoneSurrogateEscapesBecomeReplacementCharacter) {
    struct Case {
        const char* text;
        std::string phone;
    };
    const Case cases[] = {
        {R"({"phone":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
        {R"({"phone":"\udc00"})", "\xEF\xBF\xBD"},
        {R"({"phone":"\uDBFF\u0041"})", "\xEF\xBF\xBD" "A"},
        {R"({"phone":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},  // lone, then a pair
        {R"({"phone":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {R"({"phone":"\\ud800"})", "\\ud800"},  // an escaped backslash, then plain text
        {R"({"phone":"\ud800\n"})", "\xEF\xBF\xBD\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(readOk<UserProfile>(c.text).Phone, c.phone) << c.text;
}

// The stray 0xFF and the cut-off lead byte 0xC3 at the end of the string each become their own
// U+FFFD.
TEST(JsonRead, InvalidUtf8BecomesReplacementCharacter) {
    auto u = readOk<UserProfile>("{\"phone\":\"09\xFF\xC3\"}");
    EXPECT_EQ(u.Phone, "09\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonRoundTrip, BootstrapReadsBackToTheSameText) {
    const std::string text =
        R"({"success":true,"version_hash":"h1","user":{"id":"u","phone":"09120000000","role":"user","is_authenticated":true},)"
        R"("subscription":{"plan_name":"طلایی","plan_type":"pro","traffic_total_mb":10240,"traffic_used_mb":1,"traffic_remaining_mb":10239,"days_left":29,"expires_at":"2027-01-15","status":"active"},)"
        R"("servers":[{"id":"de","name":"آلمان","host":"de.example","server_ip":"10.0.0.1","port":443,"type":"hysteria2","flag":"🇩🇪","ping_ms":42,"hop_ports":"20000:50000","ping_measured":false}],)"
        R"("games":[{"id":7,"name":"Valorant","process_names":["VALORANT-Win64-Shipping.exe"],"category":"fps","icon_url":"🎯","cover_url":"https://c/v.jpg","logo_url":""}],)"
        R"("config":{"announcement_text":"a \u003c b","announcement_enabled":true,"client_version":"1.0.0","client_download_url":"","default_dns":"1.1.1.1","tunnel_mtu":1400,"ui_texts":{"auth_title":"x"}}})";
    EXPECT_EQ(json::write(readOk<BootstrapResponse>(text)), text);
}
