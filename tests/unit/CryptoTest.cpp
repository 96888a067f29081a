#include <gtest/gtest.h>

#include "base/Hex.h"
#include "configuration/ConfigurationCodec.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

// Lets a literal be compared with the byte vectors the functions return; a zero byte in a literal
// would end the text early.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(HexString, Decoding) {
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},        {"00ff7Fa0", Bytes{0x00, 0xff, 0x7f, 0xa0}},
        {"0a1", Bytes{0x0a}},  // a trailing odd digit is ignored
        {"0g", std::nullopt}, {"zz00", std::nullopt},
        {" 0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bytesFromHexString(c.text), c.bytes);
    }
    // 33 digits are 16 whole pairs and one left over, which is dropped without failing the rest.
    EXPECT_EQ(bytesFromHexString(std::string(33, 'A'))->size(), 16u);
}

TEST(HexString, EncodingRoundTripsInEitherCase) {
    const Bytes bytes{0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(internal::hexString(bytes), "00090a7f80abff");
    EXPECT_EQ(internal::hexString(bytes, internal::HexLetters::upper), "00090A7F80ABFF");
    EXPECT_EQ(bytesFromHexString(internal::hexString(bytes)), bytes);
    EXPECT_EQ(internal::hexString(Bytes{}), "");
}

TEST(Base64, StrictDecoding) {
    const struct {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"+/+/", "\xfb\xff\xbf"},
        {"TQ", std::nullopt},   // not padded
        {"TQ=", std::nullopt},  // not a multiple of four
        {"TQ===", std::nullopt},
        {"T===", std::nullopt},
        {"====", std::nullopt},
        {"TW=u", std::nullopt},    // padding in the middle
        {"TWFu\n", std::nullopt},  // line break
        {" TWFu", std::nullopt},
        {"TWFuTWFu\r\n", std::nullopt},
        {"-_-_", std::nullopt},  // URL-safe alphabet
        // What the decoder underneath would trim off the edges or take for data.
        {" TWE", std::nullopt},
        {"\tTWE", std::nullopt},
        {"TWE ", std::nullopt},
        {"TWE\n", std::nullopt},
        {"TWE\r", std::nullopt},
        {"TWE-", std::nullopt},
        {"TWFuTWE\n", std::nullopt},
        {"TQ=A", std::nullopt},
        {"A===", std::nullopt},
        {"TQ==TWFu", std::nullopt},  // padding before the last block
        {"TWF\xff", std::nullopt},
        {"TW\x01u", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = base64Decoded(c.text);
        // Asserted first, so that a wrong refusal ends the test here and *c.decoded is never read
        // from an empty optional.
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value());
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
        }
    }
}

TEST(Base64, EncodingIsPaddedStandardAlphabet) {
    EXPECT_EQ(base64Encoded(""), Bytes{});
    EXPECT_EQ(base64Encoded("M"), bytesOf("TQ=="));
    // The bits of fb ff bf split into the six-bit groups 62, 63, 62, 63, which are "+", "/", "+",
    // "/". These are the two characters in which the URL-safe alphabet differs.
    EXPECT_EQ(base64Encoded("\xfb\xff\xbf"), bytesOf("+/+/"));
}

TEST(AesEcbDecrypt, RoundTripsEveryKeyLength) {
    Veltrane client("test");
    // The three AES key sizes. The texts cover the edges of padding: no bytes at all, exactly one
    // block, which gains a whole block of padding, and 15 bytes, which leave room for one.
    for (std::size_t length : {16u, 24u, 32u}) {
        SCOPED_TRACE(length);
        const Bytes key(length, 0x42);
        for (std::string_view text : {std::string_view(""), std::string_view("sixteen bytes!!!"),
                                      std::string_view("[{\"MerID\":\"1\"}]")}) {
            EXPECT_EQ(client.aesECBDecrypt(internal::aesECBEncrypt(text, key), key), bytesOf(text));
        }
    }
}

TEST(AesEcbDecrypt, WrongKeyLengthRaisesKeyErrorWithTheLength) {
    Veltrane client("test");
    for (std::size_t length : {0u, 15u, 17u, 33u}) {
        SCOPED_TRACE(length);
        try {
            // The ciphertext is one whole block, so the key is the one thing wrong with the call.
            client.aesECBDecrypt(Bytes(16, 0), Bytes(length, 1));
            FAIL() << "no AESError";
        } catch (const Veltrane::AESError& error) {
            EXPECT_EQ(error.kind(), Veltrane::AESError::Kind::KeyError);
            EXPECT_EQ(error.message(), "Invalid key length");
            // For this kind of error the code carries the rejected length, such as 15, and not a
            // status of the cipher.
            EXPECT_EQ(error.code(), static_cast<int>(length));
        }
    }
}

TEST(AesEcbDecrypt, BadCiphertextRaisesCryptorError) {
    Veltrane client("test");
    const Bytes key(16, 7);
    Bytes badPadding = internal::aesECBEncrypt("0123456789abcdef", key);
    badPadding.resize(16);  // the first block alone ends in '...f', not in padding
    // Three ways to fail: 17 bytes are not a whole number of blocks, an empty ciphertext has no
    // block to hold padding, and the last decrypts to a final 'f', 0x66, which is more than a
    // block's 16 bytes and so no padding length.
    const Bytes cases[] = {Bytes(17, 0), Bytes{}, badPadding};
    for (const Bytes& ciphertext : cases) {
        SCOPED_TRACE(ciphertext.size());
        try {
            client.aesECBDecrypt(ciphertext, key);
            FAIL() << "no AESError";
        } catch (const Veltrane::AESError& error) {
            EXPECT_EQ(error.kind(), Veltrane::AESError::Kind::CryptorError);
            EXPECT_EQ(error.message(), "Decryption failed");
        }
    }
}

TEST(MerchantSetting, DecodesTheThreeTexts) {
    const auto setting =
        Veltrane::MerchantSetting::decode(R"({"version":"1","buildTime":"t","payload":"p"})");
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->version, "1");
    EXPECT_EQ(setting->buildTime, "t");
    EXPECT_EQ(setting->payload, "p");

    std::string error;
    // All three members are required, and the error names the one at fault, with a missing member
    // told apart from one of the wrong type.
    EXPECT_FALSE(Veltrane::MerchantSetting::decode(R"({"version":"1","payload":"p"})", &error));
    EXPECT_EQ(error, "\"buildTime\" is missing");
    EXPECT_FALSE(Veltrane::MerchantSetting::decode(R"({"version":1,"buildTime":"t","payload":"p"})", &error));
    EXPECT_EQ(error, "\"version\" is not a text");
    // Names are matched by case, so "Payload" does not count as "payload". The error argument may
    // be left out.
    EXPECT_FALSE(Veltrane::MerchantSetting::decode(R"({"Payload":"p"})"));
    EXPECT_FALSE(Veltrane::MerchantSetting::decode("[]"));
}

}  // namespace
}  // namespace veltrane
