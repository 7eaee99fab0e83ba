// The OpenSSL command line as an independent oracle of the manifest seal: key = first 8 bytes of
// the phrase's SHA-1, start block = DES-ECB of the zero block, 8-bit CFB, Base64 in one line.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "CipherTestUtil.h"
#include "TestTemp.h"

// Each call writes its input to a fixed name in the given folder and overwrites the previous one.
// Key must run before Seal or Open, because fKey and fIV are empty until it succeeds.
class OpenSslOracle {
public:
    explicit OpenSslOracle(const TestTempDir& dir) : fDir(dir) {}

    std::string Write(const std::string& name, std::string_view bytes) const {
        const std::string path = (fDir / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::string Read(const std::string& path) const {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    void Key(const std::string& phrase) {
        const auto digest = RunCommand("openssl dgst -sha1 -binary -out " + Path("digest") + " " + Write("phrase", phrase));
        ASSERT_EQ(digest.status, 0);
        // The 8 bytes of the digest become the 16 hexadecimal digits that -K expects.
        fKey = Hex(Read(Path("digest")).substr(0, 8));
        // With -nopad the one zero block gives exactly one 8-byte enciphered block, and that block
        // becomes the start block of the CFB runs below.
        const auto iv = RunCommand("openssl enc -des-ecb " + kProviders + " -K " + fKey + " -nopad -in " +
                                   Write("zero", std::string(8, '\0')) + " -out " + Path("iv"));
        // DES lives in OpenSSL's legacy provider, and naming it also drops the implicit default
        // provider, so both are loaded.
        ASSERT_EQ(iv.status, 0) << "is the legacy provider of OpenSSL installed?";
        fIV = Hex(Read(Path("iv")));
        ASSERT_EQ(fIV.size(), 16u);
    }

    std::string Seal(std::string_view text) const {
        // -a -A gives Base64 on a single line, and only the trailing line end is trimmed from it.
        const auto r = RunCommand("openssl enc -des-cfb8 " + kProviders + " -K " + fKey + " -iv " + fIV + " -a -A -in " +
                                  Write("text", text));
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
        EXPECT_EQ(r.status, 0);
        return TrimLineEnd(r.out);
    }

    std::string Open(std::string_view sealed) const {
        const auto r = RunCommand("openssl enc -d -des-cfb8 " + kProviders + " -K " + fKey + " -iv " + fIV +
                                  " -a -A -in " + Write("sealed", std::string(sealed) + "\n") + " -out " + Path("opened"));
        EXPECT_EQ(r.status, 0);
        return Read(Path("opened"));
    }

private:
    std::string Path(const std::string& name) const { return (fDir / name).string(); }

    inline static const std::string kProviders = "-provider legacy -provider default";
    // Only a reference is kept, so the temporary folder must outlive the oracle.
    const TestTempDir& fDir;
    std::string fKey, fIV;
};
