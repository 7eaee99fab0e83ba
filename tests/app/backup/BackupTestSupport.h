// Helpers of the backup-run tests: a progress form whose posted start has run on an empty
// selection (so that its parts can be driven one by one), and readers of Firebird databases.
#pragma once

#include "FbTestSupport.h"
#include "FormsTestSupport.h"
#include "backup/frmBackupProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QListWidget>
#include <QProcess>

#include <sys/stat.h>

namespace backup_test {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// A progress form for driving its parts directly: its own start (posted on creation) has already
// run over an empty selection and ended.
inline std::unique_ptr<TFormBackupProcess> IdleForm() {
    TMemTable* table = Data->kmCegEv;
    const bool active = table->Active();
    const QString filter = table->Filter();
    const bool filtered = table->Filtered();
    if (active) {
        table->SetFilter(QStringLiteral("DB_ID < 0"));
        table->SetFiltered(true);
    }
    auto form = std::make_unique<TFormBackupProcess>();
    QCoreApplication::processEvents();
    if (active) {
        table->SetFilter(filter);
        table->SetFiltered(filtered);
    }
    return form;
}

// A small file system of its own (tmpfs) of `size` ("64k", or bytes), for a full device; not
// mounted when this process may not mount one.
struct SmallDisk {
    QString path;
    bool mounted = false;
    SmallDisk(const QString& where, const QString& size) : path(where) {
        QDir().mkpath(path);
        QProcess p;
        p.start("mount", {"-t", "tmpfs", "-o", QStringLiteral("size=%1,mode=0755").arg(size), "tmpfs", path});
        mounted = p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    ~SmallDisk() {
        if (mounted) QProcess::execute("umount", {path});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};

// Rows of a query on a database file of this computer (embedded engine).
inline QList<QList<QVariant>> Rows(const QString& file, const QString& sql) {
    Fb::Attachment a;
    a.Open(Fb::ConnectParams{file, QString::fromLatin1(fixtures::kLocalDbUser), QString::fromLatin1(fixtures::kLocalDbPassword)});
    Fb::Transaction t(a);
    return Fb::Query(t, sql).Rows;
}

inline QList<QList<QVariant>> Rows(const Fb::ConnectParams& params, const QString& sql) {
    Fb::Attachment a;
    a.Open(params);
    Fb::Transaction t(a);
    return Fb::Query(t, sql).Rows;
}

// The row counts of the tables of a company-year database.
template <class Db>
QList<int> CompanyCounts(const Db& db) {
    QList<int> counts;
    for (const char* table : {"PR_SETTINGS", "FOKONYV"})
        counts << Rows(db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table)))[0][0].toInt();
    return counts;
}

inline mode_t ModeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs a program and returns its standard output; fails the test when it does not exit with 0.
inline QByteArray Run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(program, args);
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << program.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << " " << args.join(' ').toStdString() << "\n"
                               << p.readAllStandardError().toStdString();
    return out;
}

// The names the documents of a folder get in an archive: every file and folder below it.
inline QStringList DocumentEntries(const QString& folder, const QString& prefix) {
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        names << prefix + QDir(folder).relativeFilePath(it.filePath()) + (it.fileInfo().isDir() ? "/" : "");
    }
    names.sort();
    return names;
}

// What a trimmed registry copy keeps: user 1, this company and company-year, no selections and
// no cloud settings, the databases in "adatok\".
inline void ExpectTrimmed(const QString& copy, int cegId, int dbId, const QString& dbFileName) {
    auto ints = [&](const char* sql) {
        QList<int> out;
        for (const auto& row : Rows(copy, QString::fromLatin1(sql))) out << row[0].toInt();
        return out;
    };
    EXPECT_EQ(ints("SELECT usr_id FROM userreg"), QList<int>{1});
    EXPECT_EQ(ints("SELECT ceg_id FROM cegreg"), QList<int>{cegId});
    const auto dbreg = Rows(copy, QStringLiteral("SELECT db_id, db_path FROM dbreg"));
    ASSERT_EQ(dbreg.size(), 1);
    EXPECT_EQ(dbreg[0][0].toInt(), dbId);
    EXPECT_EQ(dbreg[0][1].toString(), QStringLiteral("adatok\\") + dbFileName);
    QStringList settings;
    for (const auto& row : Rows(copy, QStringLiteral("SELECT set_sectionid, set_entryid, set_value FROM settings "
                                                     "ORDER BY set_sectionid, set_entryid")))
        settings << row[0].toString() + "/" + row[1].toString() + "=" + row[2].toString();
    EXPECT_EQ(settings, (QStringList{QString::fromUtf8("GLOBALSET/CEGNEV=Könyvvizsgáló Iroda Kft."),
                                     QStringLiteral("GLOBALSET/DEFDBPATH=adatok\\"), QStringLiteral("USERSET/ADMIN_NYELV=HU")}));
}

}  // namespace backup_test
