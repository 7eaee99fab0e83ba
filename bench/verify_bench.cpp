// Times folder verification through the real form, offscreen, on a folder of the user's choice.
//
//   verify_bench --seal FOLDER [ABSENT]
//                                writes FOLDER/OBTools.dat listing every file of the folder with its
//                                digest (sealed under the program's pass phrase), as an unpacked
//                                stand-alone archive has it, and ABSENT more names of files that the
//                                folder lacks (a large manifest: 380000 make one of about 62 MB);
//                                a folder that cannot be opened or listed is named and nothing is
//                                sealed, a name longer than a manifest may list is named and left out
//   verify_bench FOLDER          chooses the folder in the form, runs Ellenőrzés, and prints the
//                                counts of each status, the differences, the throughput, the time
//                                of choosing the folder and of the whole Ellenőrzés and the peak
//                                memory
#include <QApplication>
#include <QDate>
#include <QFile>
#include <QMap>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>

#include "common/ComputerId.h"
#include "manifest/ManifestCodec.h"
#include "MemTable.h"
#include "verify/frmVerifyFolder.h"
#include "verify/uFiles.h"

#include <cerrno>
#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

int Seal(const QString& folder, int absent) {
    const std::string dir = QFile::encodeName(folder).toStdString() + "/";
    std::vector<THashRecord> records;
    std::vector<TFolderFailure> failures;
    WalkFiles(
        dir,
        [&](int folderFd, const std::string& name, const TFoundFile& f) {
            QString entry = f.Name;
            entry.replace(QLatin1Char('/'), QLatin1Char('\\'));
            if (entry.size() > kManifestMaxNameLength) {
                std::fprintf(stderr, "not listed, the name is too long: %s\n", f.Path.c_str());
                return;
            }
            records.push_back({entry, *FileDigestAt(folderFd, name)});
        },
        &failures);
    if (!failures.empty()) {
        for (const TFolderFailure& f : failures)
            std::fprintf(stderr, "cannot open or list %s: %s\n", f.Path.empty() ? dir.c_str() : f.Path.c_str(),
                         std::strerror(f.Error));
        return 1;
    }
    const std::size_t listed = records.size();
    for (int i = 0; i < absent; ++i)
        records.push_back({QString("konyvvizsgalat\\CEG001\\2023\\Bizonylatok\\%1\\Beerkezett_szallitoi_szamla_%2.pdf")
                               .arg(i % 12 + 1, 2, 10, QLatin1Char('0'))
                               .arg(i, 7, 10, QLatin1Char('0')),
                           "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"});
    const TManifestHeader header{QDate::currentDate().toString(Qt::ISODate), GetComputerIdText(), "BENCH", "2024"};
    std::ofstream(dir + "OBTools.dat", std::ios::binary) << BuildSealedManifest(header, records, ManifestPassPhrase());
    std::printf("%zu files listed, %d absent ones\n", listed, absent);
    return 0;
}

double PeakMegabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024;
}

int Verify(const QString& folder) {
    const auto began = std::chrono::steady_clock::now();
    TFormVerifyFolder form;
    form.shTreeChange(folder);
    const auto start = std::chrono::steady_clock::now();
    form.btnVerifyClick();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double choosing = std::chrono::duration<double>(start - began).count();
    QMap<QString, int> statuses;
    double bytes = 0;
    const std::string dir = QFile::encodeName(folder).toStdString() + "/";
    for (int i = 0; i < form.Files()->RecordCount(); ++i) {
        const QString status = form.Files()->Value(i, "STATUS").toString();
        ++statuses[status];
        struct stat st {};
        const QString name = form.Files()->Value(i, "FILENAME").toString();
        if (status != TFormVerifyFolder::StatusNew && ::stat((dir + QFile::encodeName(name).toStdString()).c_str(), &st) == 0)
            bytes += double(st.st_size);
    }
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        std::printf("%s: %d\n", it.key().toUtf8().constData(), it.value());
    std::printf("differences: %d\n%.1f MB/s (%.0f bytes digested in %.3f s)\n", form.Differences(),
                bytes / 1e6 / (seconds > 0 ? seconds : 1e-9), bytes, seconds);
    std::printf("choosing the folder %.3f s, Ellenőrzés %.3f s, peak memory %.0f MB\n", choosing, seconds,
                PeakMegabytes());
    return form.Differences() == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool seal = (args.size() == 3 || args.size() == 4) && args[1] == "--seal";
    if (args.size() != 2 && !seal) {
        std::fprintf(stderr, "usage: verify_bench --seal FOLDER [ABSENT] | verify_bench FOLDER\n");
        return 2;
    }
    try {
        return seal ? Seal(args[2], args.size() == 4 ? args[3].toInt() : 0) : Verify(args[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "verify_bench: %s\n", e.what());
        return 1;
    }
}
