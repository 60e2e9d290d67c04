// Hashing and text helpers of src/base.
#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"
#include "base/text.h"

namespace zelnor {
namespace {

TEST(Sha256, StandardVectorsAndBlockBoundaries) {
    struct Case {
        std::string input;
        // Expected digests are lowercase hex, so the comparison also requires toHex to write
        // lowercase.
        const char* digest;
    };
    // Around the 64-byte block: 55 bytes plus the 0x80 byte and the 8-byte length make exactly 64,
    // one block, while 56 make 65 and need two; 120 plus 9 is 129, so three blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Padding that just fits, that spills into a second block, and whole blocks.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The failure message gives the size, not the input, since one input is a million bytes.
        EXPECT_EQ(toHex(sha256(c.input)), c.digest) << c.input.size() << " bytes";
        // The same bytes fed in uneven pieces.
        Sha256 h;
        // Piece sizes run 1, 4, 13, 40, 24, 73, 26 and so on, each step*3 % 97 + 1, so pieces land
        // at many offsets within a block; substr shortens the last piece at the end of the input.
        for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 % 97 + 1)
            h.update(std::string_view(c.input).substr(at, step));
        // finish after uneven updates must give the same digest as the one-shot sha256.
        EXPECT_EQ(toHex(h.finish()), c.digest) << c.input.size() << " bytes in pieces";
    }
}

TEST(Sha256, HmacStandardVectors) {
    struct Case {
        std::string key, data;
        const char* mac;
    };
    // The 131-byte keys are longer than the 64-byte block, so HMAC hashes the key first; the
    // 20-byte and 4-byte keys are only padded.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), c.mac) << c.data;
}

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    // Only white space is removed from the ends: ASCII spaces and control spaces, the multibyte
    // spaces named beside each case, and nothing that isn't a whole UTF-8 space character, so a
    // lone byte or a truncated lead byte is left as it is.
    const Case cases[] = {
        {" \t\r\n\v\f09121234567 \n", "09121234567"},
        {"\xC2\xA0" "12345" "\xC2\xA0", "12345"},                           // no-break space
        {"\xE2\x80\x89\xE2\x80\xAF" "abc" "\xE3\x80\x80", "abc"},            // thin, narrow no-break, ideographic
        {"\xE2\x80\xA8" "a b" "\xE2\x80\xA9\xC2\x85", "a b"},               // line/paragraph separators, NEL
        {"\xE1\x9A\x80" "x" "\xE2\x81\x9F", "x"},                            // ogham space mark, medium math space
        {"\xE2\x80\x8B" "x" "\xE2\x80\x8B", "\xE2\x80\x8B" "x" "\xE2\x80\x8B"},  // zero-width space is not white space
        {"\xDB\xB1\xDB\xB2", "\xDB\xB1\xDB\xB2"},                            // Persian digits stay
        {"\xA0x\xA0", "\xA0x\xA0"},                                          // a stray byte is not a space
        {"\xC2", "\xC2"},
        {"   ", ""},
        {"", ""},
    };
    // The input is printed on failure to show which case broke.
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Text, CutTextKeepsWholeCharacters) {
    const std::string persian = "\xD8\xAE\xD8\xB7\xD8\xA7";  // three two-byte letters
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    // max counts bytes, and the ellipsis itself takes three: for "0123456789" with max 9, 6 digits
    // plus 3 bytes make 9. The persian text plus "x" is 7 bytes over 6, leaving 3 bytes for
    // letters, so one 2-byte letter fits and the second is dropped. A max of 2 is smaller than the
    // ellipsis, so the result is empty.
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"0123456789", 9, "012345\xE2\x80\xA6"},
        {persian, 6, persian},
        {persian, 4, "\xE2\x80\xA6"},                  // no room for a letter beside the ellipsis
        {persian + "x", 6, "\xD8\xAE\xE2\x80\xA6"},  // the second letter would be split: left out whole
        {"abcdef", 2, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cutText(c.in, c.max), c.out) << c.in << " / " << c.max;
}

}  // namespace
}  // namespace zelnor
