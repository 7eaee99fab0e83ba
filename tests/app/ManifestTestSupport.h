// Helpers of the manifest and folder-verification tests: a data module on settings files of
// its own, files written byte for byte, and digests from the sha1sum command line.
#pragma once

#include "CipherTestUtil.h"
#include "EnvGuard.h"
#include "TestTemp.h"
#include "data/dmData.h"

#include <QDir>
#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

// A test-only manifest pass phrase (never the program's own).
inline const QString kTestPassPhrase = QStringLiteral("0F1E2D3C4B5A69788796A5B4C3D2E1F00123456789ABCDEFFEDCBA9876543210");

// A data module whose settings file lives in a temporary folder, assigned to the global Data.
struct SettingsHome {
    TestTempDir tmp;
    EnvGuard env;
    std::unique_ptr<TData> data;

    SettingsHome() {
        env.Set("LOCALAPPDATA", QByteArray::fromStdString((tmp / "local").string()));
        std::filesystem::create_directories(tmp / "local");
        std::filesystem::create_directories(tmp / "app");
        InitAppPaths(QString::fromStdString((tmp / "app").string()));
        data = std::make_unique<TData>();
        Data = data.get();
    }
    ~SettingsHome() {
        Data = nullptr;
        data.reset();
    }
    void Set(const char* name, const QString& value) { data->WriteSettingStr(QLatin1String(name), value); }
};

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The digest of the file's first `count` bytes (all of it when negative) from the command line,
// in upper case.
inline std::string Sha1Sum(const std::filesystem::path& path, long long count = -1) {
    const std::string file = ShellQuote(path.string());
    const auto r = RunCommand(count < 0 ? "sha1sum " + file : "head -c " + std::to_string(count) + " " + file + " | sha1sum");
    EXPECT_EQ(r.status, 0) << path;
    std::string hex = r.out.substr(0, 40);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return hex;
}
