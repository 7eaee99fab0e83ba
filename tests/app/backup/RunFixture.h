// A backup run over a fixture installation, the way the backup settings form starts it: ticked
// rows, the catalogue restricted to them, a progress form handed its settings and shown modally.
#pragma once

#include "BackupTestSupport.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>

#include <filesystem>
#include <unistd.h>

namespace backup_test {

// The archive kinds, with where the document folder's files lie in each archive.
struct TKind {
    TArchiveType Type;
    const char* Name;
    QString Prefix;
};
inline const TKind kKinds[] = {
    {atDossier, "dossier", ""},
    {atStandalone, "standalone", "konyvvizsgalat/CEG001/2022/"},
    {atPackage, "package", "CEG001/2022/"},
};

// Permission cases run for real: root reads every folder, so a test that needs an ordinary user
// calls this first when run as root. It runs the test named by `filter` again in a child as uid
// 65534 and expects it to pass there; the result is true in the parent (which then returns).
inline bool RanAsOrdinaryUser(const QString& filter) {
    if (::geteuid() != 0) return false;
    // The child's own Firebird lock folder and home; everything else it makes itself.
    QTemporaryDir own(QDir::tempPath() + "/obt-nobody-XXXXXX");
    EXPECT_TRUE(own.isValid());
    EXPECT_EQ(::chown(QFile::encodeName(own.path()).constData(), 65534, 65534), 0);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FIREBIRD_LOCK", own.path());
    env.insert("HOME", own.path());
    env.insert("XDG_RUNTIME_DIR", own.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                            QFile::decodeName(std::filesystem::read_symlink("/proc/self/exe").string().c_str()),
                            "--gtest_filter=" + filter});
    EXPECT_TRUE(child.waitForFinished(600000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
    return true;
}

struct RunFixture : ::testing::Test {
    std::unique_ptr<Installation> inst;
    BoxRecorder boxes;
    std::unique_ptr<TFormBackupProcess> form;
    QString target, work;
    // Step events of the last run: "+n" begun, "n" finished.
    QStringList steps;
    std::function<void(int, bool)> previousObserver;

    void Make(const fixtures::FixtureOptions& options = {}) {
        inst = std::make_unique<Installation>(options);
        inst->data->LoadCompanyYears();
        target = inst->Path("cel");
        work = inst->Path("munka");
        QDir().mkpath(target);
        QDir().mkpath(work);
        previousObserver = TFormBackupProcess::SetStepObserver([this](int step, bool done) {
            steps << (done ? QString::number(step) : "+" + QString::number(step));
        });
    }
    void TearDown() override {
        form.reset();
        TFormBackupProcess::SetStepObserver(previousObserver);
    }
    TMemTable* T() const { return inst->Table(); }
    const fixtures::CompanyYear& Year(int id) const { return *inst->inst.FindYear(id); }

    // Ticks the rows and restricts the catalogue to the ticked ones, in this order of DB_ID.
    void Select(std::initializer_list<int> ids) {
        T()->SetFiltered(false);
        for (int i = 0; i < T()->RecordCount(); ++i) T()->SetValue(i, "DB_SELECTED", 0);
        for (int id : ids) T()->SetValue(RowOfId(T(), id), "DB_SELECTED", 1);
        T()->SetFilter("DB_SELECTED = 1");
        T()->SetFiltered(true);
    }

    // Creates the form, hands it the settings as the settings form does, shows it modally.
    int Run(TArchiveType kind, const std::function<void(TFormBackupProcess&)>& more = {}) {
        steps.clear();
        form = std::make_unique<TFormBackupProcess>();
        form->SetTargetFolder(target);
        form->SetTempFolder(work);
        form->FArchiveType = kind;
        form->FCompressionLevel = 2;
        form->FIncludeAlap = 0;
        form->FArchivePassword.clear();
        if (more) more(*form);
        return form->exec();
    }

    template <class W>
    W* Child(const char* name) const {
        return form->findChild<W*>(name);
    }
    QString Text(const char* name) const { return Child<QLineEdit>(name)->text(); }
    QListWidgetItem* Item(int step) const { return Child<QListWidget>("clbProcess")->item(step); }

    QStringList Files(const QString& folder) const {
        return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
};

}  // namespace backup_test
