// Writes one archive through the engine, the way the application's backup does, and reports the
// elapsed time and the archive's size on its last line.
//
// zip_bench --out ARCHIVE --base DIR [--level none|fastest|normal|max] [--password TEXT]
//           [--zip64 disabled|auto|always] [--unicode] [--no-oem] [--move] [--text NAME=CONTENT]...
//           [--aes 128|192|256] [--split BYTES] [--threads N] [--update] MASK...
// With --aes the entries are encrypted with WinZip AES (a password is needed); with --split the
// archive is written as a split set of volumes of at most BYTES bytes, and the size reported is
// the sum of its volumes. --threads sets the number of compression threads (default: the
// machine's cores). With --update the archive at ARCHIVE is opened and updated (entries of the
// same names replaced, others added) instead of being written anew. Its times against Info-ZIP's
// zip and 7-Zip updating the same archive, with their ratios, are what bench/compare-zip-update.sh
// prints (the usage text names it).
//
// zip_bench --list ARCHIVE
// Opens the archive read-only and lists its entries (uncompressed size, stored name), one a line,
// then the number of entries and the elapsed time; bench/compare-zip-list.sh compares its peak
// memory with Python's zipfile and unzip -l.
#include "ZASpan.h"
#include "ZipArchiver.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {
int Usage() {
    std::cerr << "usage: zip_bench --out ARCHIVE --base DIR [--level none|fastest|normal|max] [--password TEXT]\n"
                 "                 [--zip64 disabled|auto|always] [--unicode] [--no-oem] [--move]\n"
                 "                 [--text NAME=CONTENT]... [--aes 128|192|256] [--split BYTES] [--threads N] [--update] MASK...\n"
                 "       zip_bench --list ARCHIVE\n"
                 "--update against zip and 7z, with the ratios: bench/compare-zip-update.sh ARCHIVE TREE ADDED\n"
                 "--list's peak memory against Python's zipfile and unzip -l: bench/compare-zip-list.sh ARCHIVE\n";
    return 2;
}
int List(const std::string& archive) {
    const auto started = std::chrono::steady_clock::now();
    std::int32_t count = 0;
    try {
        za::TZipArchiver zip;
        zip.Name = "zaZip";
        zip.SetFileName(archive);
        zip.OpenWithMode(za::fmOpenReadDenyNone);
        const za::TZADirArray& dir = zip.DirManager()->Directory;
        count = dir.Count();
        for (std::int32_t i = 0; i < count; ++i) {
            const za::TDirItem& it = dir.ItemPtr(i);
            std::printf("%12lld  %s\n", static_cast<long long>(it.UncompressedSizeValue()), it.StoredName.c_str());
        }
        zip.Close();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d entries\n%.3f\n", count, seconds);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--list") return List(argv[2]);
    std::string out, base, password;
    za::TZACompressionLevel level = za::clNormal;
    za::TZip64Mode zip64 = za::zmAuto;
    bool unicode = false, oem = true, move = false, update = false;
    za::TZACryptoAlgorithm aes = za::caPkzipClassic;
    long long split = 0;
    int threads = 0;
    std::vector<std::string> masks, texts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a);
            return argv[++i];
        };
        try {
            if (a == "--out") out = value();
            else if (a == "--base") base = value();
            else if (a == "--password") password = value();
            else if (a == "--unicode") unicode = true;
            else if (a == "--no-oem") oem = false;
            else if (a == "--move") move = true;
            else if (a == "--update") update = true;
            else if (a == "--text") texts.push_back(value());
            else if (a == "--aes") {
                const std::string v = value();
                if (v == "128") aes = za::caAES_128;
                else if (v == "192") aes = za::caAES_192;
                else if (v == "256") aes = za::caAES_256;
                else return Usage();
            } else if (a == "--split") {
                split = std::stoll(value());
                if (split < 65536) return Usage();
            }
            else if (a == "--threads") {
                threads = std::stoi(value());
                if (threads < 1) return Usage();
            }
            else if (a == "--level") {
                const std::string v = value();
                if (v == "none") level = za::clNone;
                else if (v == "fastest") level = za::clFastest;
                else if (v == "normal") level = za::clNormal;
                else if (v == "max") level = za::clMax;
                else return Usage();
            } else if (a == "--zip64") {
                const std::string v = value();
                if (v == "disabled") zip64 = za::zmDisabled;
                else if (v == "auto") zip64 = za::zmAuto;
                else if (v == "always") zip64 = za::zmAlways;
                else return Usage();
            } else if (a.starts_with("--")) {
                return Usage();
            } else {
                masks.push_back(a);
            }
        } catch (const std::invalid_argument&) {
            return Usage();
        }
    }
    if (out.empty() || base.empty() || (masks.empty() && texts.empty())) return Usage();
    if (aes != za::caPkzipClassic && password.empty()) return Usage();

    const auto started = std::chrono::steady_clock::now();
    try {
        za::TZipArchiver zip;
        zip.Name = "zaZip";
        zip.SetFileName(out);
        zip.SetPassword(password);
        zip.SetCompressionLevel(level);
        zip.SetZip64Mode(zip64);
        zip.UnicodeFilenames = unicode;
        zip.Options.OEMFileNames = oem;
        zip.EncryptionMethod = aes;
        if (threads > 0) zip.SetThreads(threads);
        if (split > 0) {
            zip.SetSpanningMode(za::smSplitting);
            zip.SpanningOptions.VolumeSize = za::vsCustom;
            zip.SpanningOptions.SetCustomVolumeSize(split);
        }
        bool failed = false;
        std::string failure;
        zip.OnProcessFileFailure = [&](za::TZABaseArchiver&, const std::string&, za::TZAProcessOperation, std::int32_t,
                                       std::int32_t, const std::string& message, za::TZAAction& action) {
            failed = true;
            failure = message;
            action = za::fxaAbort;
        };
        zip.OpenWithMode(update ? za::fmOpenReadWriteDenyWrite : 0xFFFF);
        zip.SetBaseDir(base);
        for (const auto& mask : masks) {
            if (move) zip.MoveMatchingFiles(mask, 0x28BF);
            else zip.AddMatchingFiles(mask, 0x28BF);
            if (failed) break;
        }
        for (const auto& t : texts) {
            if (failed) break;
            const auto eq = t.find('=');
            if (eq == std::string::npos) return Usage();
            zip.AddTextEntry(t.substr(0, eq), t.substr(eq + 1), 32, za::ZANow());
        }
        zip.Close();
        if (failed) {
            std::cerr << failure << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    struct stat st {};
    long long size = ::stat(out.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    for (int v = 0; split > 0 && size >= 0; ++v) {
        const std::string volume = za::MakeVolumeName(out, v, za::smSplitting, false, false, false);
        if (::stat(volume.c_str(), &st) != 0) break;
        size += static_cast<long long>(st.st_size);
    }
    std::printf("%.3f %lld\n", seconds, size);
    return 0;
}
