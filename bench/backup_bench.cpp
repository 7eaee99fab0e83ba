// Runs the real backup progress form offscreen over an Orbisca installation and prints the time
// of every step; the last line gives the run's result. No box waits for a person: each box is
// printed and answered OK, a question whether to replace what the target holds Igen.
//
// backup_bench --install DIR --user NAME --password TEXT --kind dossier|standalone|package
//              --target DIR [--work DIR] [--level none|fastest|normal|max] [--archive-password TEXT]
//              [--alap] [--cloud-user NAME --cloud-password TEXT] [--rows CEG_STRID/DB_DATAYEAR,...]
//              [--steps] [--kill-at WHERE]
//
// --steps prints every step the road reports ("step: <kind> <where> <what>"); --kill-at ends the
// process with SIGKILL at the first reported step whose label is WHERE, before it acts (a power
// cut at that very moment).
// --install is the program folder of the installation (its orbisca.ini names the databases).
// Without --rows every company-year is ticked. With the cloud options the target is the remote
// folder path on the cloud server that OBTools.ini names (CloudServer, CloudCaFile).
// Exit status 0 for result 1 (success), else 1; 2 for a wrong command line.
#include "BenchLogin.h"
#include "MemTable.h"
#include "RoadSteps.h"
#include "common/MessageBox.h"
#include "data/dmData.h"
#include "backup/frmBackupProcess.h"
#include "cloud/zelWebDAVClient.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QSet>

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: backup_bench --install DIR --user NAME --password TEXT --kind dossier|standalone|package\n"
                 "                    --target DIR [--work DIR] [--level none|fastest|normal|max]\n"
                 "                    [--archive-password TEXT] [--alap] [--cloud-user NAME --cloud-password TEXT]\n"
                 "                    [--rows CEG_STRID/DB_DATAYEAR,...] [--steps] [--kill-at WHERE]\n");
    return 2;
}

void Print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QMap<QString, QString> opt;
    QSet<QString> flags;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--alap" || a == "--steps") {
            flags.insert(a);
        } else if (a.startsWith("--") && i + 1 < args.size()) {
            opt.insert(a, args[++i]);
        } else {
            return Usage();
        }
    }
    static const QMap<QString, TArchiveType> kinds = {
        {"dossier", atDossier}, {"standalone", atStandalone}, {"package", atPackage}};
    static const QMap<QString, quint8> levels = {{"none", 0}, {"fastest", 1}, {"normal", 2}, {"max", 3}};
    for (const char* required : {"--install", "--user", "--password", "--kind", "--target"})
        if (!opt.contains(required)) return Usage();
    if (!kinds.contains(opt["--kind"]) || !levels.contains(opt.value("--level", "normal"))) return Usage();
    if (opt.contains("--cloud-user") != opt.contains("--cloud-password")) return Usage();

    // Every box is printed; a question (whether to replace what the target holds) is answered
    // Igen, as a run repeated into the same target needs, any other box OK.
    SetMessageBoxHandler([](const TMessageBoxRequest& box) {
        Print(QStringLiteral("box: %1").arg(QString(box.Text).replace("\r\n", " | ")));
        return int((box.Buttons & mbYes) ? mbYes : mbOK);
    });
    const bool printSteps = flags.contains("--steps");
    const std::string killAt = opt.value("--kill-at").toStdString();
    if (printSteps || !killAt.empty())
        obt::steps::SetObserver([printSteps, killAt](const obt::steps::TStep& step) {
            if (printSteps)
                Print(QStringLiteral("step: %1 %2 %3")
                          .arg(QLatin1String(obt::steps::KindName(step.Kind)),
                               QString::fromUtf8(step.Where.data(), qsizetype(step.Where.size())),
                               QString::fromUtf8(step.What.data(), qsizetype(step.What.size()))));
            if (!killAt.empty() && step.Where == killAt) ::raise(SIGKILL);
        });
    int result = 0;
    QElapsedTimer total;
    total.start();
    const bool ran = Guarded([&] {
        TBenchLogin login(opt["--install"], opt["--user"], opt["--password"]);
        TData& data = login.data;
        data.LoadCompanyYears();

        // The ticked rows, restricted as the settings form restricts them.
        TMemTable* table = data.kmCegEv;
        QStringList wanted = opt.value("--rows").split(',', Qt::SkipEmptyParts);
        for (int i = 0; i < table->RecordCount(); ++i) {
            const QString id = table->Value(i, "CEG_STRID").toString() + "/" + table->Value(i, "DB_DATAYEAR").toString();
            const bool tick = !opt.contains("--rows") || wanted.removeAll(id) > 0;
            table->SetValue(i, "DB_SELECTED", tick ? 1 : 0);
        }
        if (!wanted.isEmpty()) throw std::runtime_error("no such company-year: " + wanted.join(", ").toStdString());
        table->SetFilter("DB_SELECTED = 1");
        table->SetFiltered(true);

        TFormBackupProcess form;
        QElapsedTimer stepTimer;
        TFormBackupProcess::SetStepObserver([&](int step, bool done) {
            if (!done) {
                stepTimer.start();
                return;
            }
            Print(QStringLiteral("%1/%2 step %3 %4: %5 s")
                      .arg(form.FCompanyId, form.FDataYear)
                      .arg(step)
                      .arg(TFormBackupProcess::StepCaption(step))
                      .arg(double(stepTimer.nsecsElapsed()) / 1e9, 0, 'f', 3));
        });
        if (opt.contains("--cloud-user")) {
            form.FCloudUrl = CloudUrl(opt["--cloud-user"]);
            form.FCloudUser = opt["--cloud-user"];
            form.FCloudPassword = opt["--cloud-password"];
        }
        form.SetTargetFolder(opt["--target"]);
        form.SetTempFolder(opt.value("--work", QDir::tempPath()));
        form.FArchiveType = kinds[opt["--kind"]];
        form.FCompressionLevel = levels[opt.value("--level", "normal")];
        form.FIncludeAlap = flags.contains("--alap") ? 1 : 0;
        form.FArchivePassword = opt.value("--archive-password");
        result = form.exec();
        TFormBackupProcess::SetStepObserver({});
    });
    if (!ran) result = 0;
    Print(QStringLiteral("result %1 (%2 s)").arg(result).arg(double(total.nsecsElapsed()) / 1e9, 0, 'f', 3));
    return result == 1 ? 0 : 1;
}
