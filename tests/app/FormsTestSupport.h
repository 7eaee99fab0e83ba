// Helpers shared by the form tests: a real Orbisca installation with its data module, and a
// recorder that answers the message boxes.
#pragma once

#include "MemTable.h"
#include "common/MessageBox.h"
#include "OrbiscaFixture.h"
#include "TestTemp.h"
#include "data/dmData.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

// Records every box and answers it (by default with `answer`, or through `respond`).
struct BoxRecorder {
    std::vector<TMessageBoxRequest> seen;
    int answer = mbOK;
    std::function<int(const TMessageBoxRequest&)> respond;
    TMessageBoxHandler previous;
    BoxRecorder() {
        previous = SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
            seen.push_back(r);
            return respond ? respond(r) : answer;
        });
    }
    ~BoxRecorder() { SetMessageBoxHandler(previous); }
    QStringList Texts() const {
        QStringList out;
        for (const auto& r : seen) out.append(r.Text);
        return out;
    }
};

// An Orbisca installation in a temporary folder, the program's paths pointing at it, and a data
// module of its own assigned to the global Data.
struct Installation {
    TestTempDir tmp;
    fixtures::OrbiscaInstallation inst;
    std::unique_ptr<TData> data;

    explicit Installation(const fixtures::FixtureOptions& options = {}) {
        qputenv("LOCALAPPDATA", QByteArray::fromStdString((tmp / "local").string()));
        QDir().mkpath(QString::fromStdString((tmp / "local").string()));
        inst = fixtures::MakeOrbiscaInstallation(QString::fromStdString((tmp / "orbisca").string()), options);
        InitAppPaths(inst.Folder);
        data = std::make_unique<TData>();
        Data = data.get();
    }
    ~Installation() {
        Data = nullptr;
        data.reset();
    }
    TMemTable* Table() const { return data->kmCegEv; }
    QString Path(const std::string& name) const { return QString::fromStdString((tmp / name).string()); }

    // Runs statements on the registry database in one committed transaction.
    void Registry(const QStringList& statements) const {
        Fb::Attachment a;
        a.Open(inst.RegistryConnect());
        Fb::Transaction t(a);
        for (const auto& s : statements) t.ExecuteImmediate(s);
        t.Commit();
    }
    QList<int> RegistryIds() const {
        Fb::Attachment a;
        a.Open(inst.RegistryConnect());
        Fb::Transaction t(a);
        QList<int> ids;
        for (const auto& row : Fb::Query(t, QStringLiteral("SELECT db_id FROM dbreg ORDER BY db_id")).Rows)
            ids.append(row[0].toInt());
        return ids;
    }
};

// Visible row of the catalogue holding DB_ID `dbId`, -1 when hidden or missing.
inline int RowOfId(const TMemTable* t, int dbId) {
    for (int i = 0; i < t->RecordCount(); ++i)
        if (t->Value(i, QStringLiteral("DB_ID")).toInt() == dbId) return i;
    return -1;
}

inline QList<int> VisibleIds(const TMemTable* t) {
    QList<int> ids;
    for (int i = 0; i < t->RecordCount(); ++i) ids.append(t->Value(i, QStringLiteral("DB_ID")).toInt());
    return ids;
}

inline QStringList Items(const QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out.append(combo->itemText(i));
    return out;
}

// Chooses an entry as the user does: the index changes and the user's signal fires.
inline void Choose(QComboBox* combo, const QString& text) {
    const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_GE(index, 0) << text.toStdString();
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}
