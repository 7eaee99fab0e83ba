// Times folder verification through the real form, offscreen, on a folder of the user's choice.
//
//   verify_bench --seal FOLDER   writes FOLDER/OBTools.dat listing every file of the folder with its
//                                digest (sealed under the program's pass phrase), as an unpacked
//                                stand-alone archive has it
//   verify_bench FOLDER          chooses the folder in the form, runs Ellenőrzés, and prints the
//                                counts of each status, the differences and the throughput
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

#include <sys/stat.h>

namespace {

int Seal(const QString& folder) {
    const std::string dir = QFile::encodeName(folder).toStdString() + "/";
    std::vector<THashRecord> records;
    for (const TFoundFile& f : GetFileList(dir)) {
        QString entry = f.Name;
        entry.replace(QLatin1Char('/'), QLatin1Char('\\'));
        records.push_back({entry, FileDigest(dir + f.Path, false)});
    }
    const TManifestHeader header{QDate::currentDate().toString(Qt::ISODate), GetComputerIdText(), "BENCH", "2024"};
    std::ofstream(dir + "OBTools.dat", std::ios::binary) << BuildSealedManifest(header, records, ManifestPassPhrase());
    std::printf("%zu files listed\n", records.size());
    return 0;
}

int Verify(const QString& folder) {
    TFormVerifyFolder form;
    form.shTreeChange(folder);
    const auto start = std::chrono::steady_clock::now();
    form.btnVerifyClick();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    return form.Differences() == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool seal = args.size() == 3 && args[1] == "--seal";
    if (args.size() != 2 && !seal) {
        std::fprintf(stderr, "usage: verify_bench [--seal] FOLDER\n");
        return 2;
    }
    try {
        return seal ? Seal(args[2]) : Verify(args[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "verify_bench: %s\n", e.what());
        return 1;
    }
}
