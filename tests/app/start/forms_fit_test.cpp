// Every form on a laptop screen. The test program runs on two offscreen screens of 1366 × 768 side
// by side (screens-1366x768.json). Each form is opened the way the program opens it, with the
// window it belongs to on the right-hand screen: it must come up on that screen, centred, whole,
// with every control shown inside the window and inside the control that holds it, and with room
// left for a title bar and the desktop's panel.
#include "FormsTestSupport.h"
#include "WebDavTestEnv.h"
#include "backup/frmBackup.h"
#include "backup/frmBackupProcess.h"
#include "cloud/frmWebDavBrowser.h"
#include "delete/frmDeleteDB.h"
#include "common/ModalRunner.h"
#include "start/frmSelect.h"
#include "verify/frmVerifyFolder.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>

namespace {

std::string Str(const QRect& r) {
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

std::string NameOf(const QWidget* w) {
    return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName()).toStdString();
}

// Room a real desktop takes from a screen of this size: a title bar and a panel.
constexpr int kTitleAndPanel = 64;

QScreen* RightScreen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    return screens.size() == 2 ? screens[1] : nullptr;
}

// The window on `screen`, centred in its free area and inside it, small enough for a real desktop;
// every control shown lies inside the window and inside the control that holds it, and every
// column title of a table is shown whole.
void ExpectFitsCentred(QWidget* form, const QScreen* screen) {
    SCOPED_TRACE(NameOf(form));
    const QRect area = screen->availableGeometry();
    const QRect frame = form->frameGeometry();
    EXPECT_EQ(form->screen(), screen);
    EXPECT_TRUE(area.contains(frame)) << Str(frame) << " on " << Str(area);
    // Centred within the frame's width: the first window of all is placed before its frame is known.
    const int slack = std::max({1, form->geometry().left() - frame.left(), form->geometry().top() - frame.top()});
    EXPECT_LE(std::abs(frame.center().x() - area.center().x()), slack) << Str(frame);
    EXPECT_LE(std::abs(frame.center().y() - area.center().y()), slack) << Str(frame);
    EXPECT_LE(form->minimumSize().height(), area.height() - kTitleAndPanel);
    EXPECT_LE(form->minimumSize().width(), area.width());
    EXPECT_LE(form->minimumSizeHint().height(), area.height() - kTitleAndPanel);
    EXPECT_LE(form->minimumSizeHint().width(), area.width());
    int checked = 0;
    for (QWidget* w : form->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->isWindow()) continue;
        ++checked;
        const QRect inForm(w->mapTo(form, QPoint(0, 0)), w->size());
        EXPECT_TRUE(form->rect().contains(inForm)) << NameOf(w) << " " << Str(inForm);
        // What a scroll area shows scrolls by design.
        const QWidget* holder = w->parentWidget();
        if (holder && !qobject_cast<const QAbstractScrollArea*>(holder->parentWidget()))
            EXPECT_TRUE(holder->rect().contains(w->geometry())) << NameOf(w) << " in " << NameOf(holder);
        if (auto* header = qobject_cast<QHeaderView*>(w); header && header->orientation() == Qt::Horizontal) {
            for (int c = 0; c < header->count(); ++c)
                if (!header->isSectionHidden(c))
                    EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << NameOf(header->parentWidget()) << " column " << c;
        }
    }
    EXPECT_GT(checked, 0);
}

// Every button that shows only a picture, and every picture button in an edit field, says in its
// tooltip what it does.
void ExpectPictureButtonsSayWhatTheyDo(QWidget* form) {
    SCOPED_TRACE(NameOf(form));
    for (QAbstractButton* b : form->findChildren<QAbstractButton*>()) {
        if (!b->isVisible() || !b->text().isEmpty() || b->icon().isNull() || b->objectName().startsWith("qt_") ||
            qobject_cast<QLineEdit*>(b->parentWidget()))
            continue;
        EXPECT_FALSE(b->toolTip().trimmed().isEmpty()) << NameOf(b);
    }
    for (QLineEdit* edit : form->findChildren<QLineEdit*>())
        for (QAction* a : edit->actions()) {
            if (!a->isVisible() || a->icon().isNull()) continue;
            EXPECT_FALSE(a->toolTip().trimmed().isEmpty()) << NameOf(edit) << " " << a->objectName().toStdString();
        }
}

// A form opened over a window of the right-hand screen: it fits there, and its picture buttons
// say what they do.
void ExpectFitsAndSays(QWidget* form) {
    ExpectFitsCentred(form, RightScreen());
    ExpectPictureButtonsSayWhatTheyDo(form);
}

// Runs `check` on the first visible modal window of class W once it shows, then finishes it.
template <class W>
void WhenModal(std::function<void(W*)> check, int* seen) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, check = std::move(check), seen] {
        auto* w = qobject_cast<W*>(QApplication::activeModalWidget());
        if (!w || !w->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        ++*seen;
        check(w);
        w->done(0);
    });
    timer->start();
}

struct FormsOnALaptop : ::testing::Test {
    Installation inst;
    BoxRecorder boxes;
    TEndProgramHandler previousEnd;

    void SetUp() override {
        previousEnd = SetEndProgramHandler([] {});
        ASSERT_NE(RightScreen(), nullptr) << "the test needs its two offscreen screens";
    }
    void TearDown() override { SetEndProgramHandler(previousEnd); }

    // The start form as the program shows it, then moved to the right-hand screen.
    std::unique_ptr<TFormSelect> StartForm() {
        auto form = std::make_unique<TFormSelect>();
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        ExpectFitsCentred(form.get(), QGuiApplication::primaryScreen());
        form->move(RightScreen()->geometry().topLeft() + QPoint(40, 30));
        QCoreApplication::processEvents();
        EXPECT_EQ(form->screen(), RightScreen());
        form->findChild<QLineEdit*>("dfCloudUsername")->setText(fixtures::kDemoUser);
        form->findChild<QLineEdit*>("dfCloudPassword")->setText(fixtures::kDemoPassword);
        return form;
    }
};

}  // namespace

TEST_F(FormsOnALaptop, EachFormOpensWholeAndCentredOnTheScreenOfItsWindow) {
    auto start = StartForm();
    ExpectPictureButtonsSayWhatTheyDo(start.get());
    struct Case {
        const char* button;
        std::function<void(int*)> expect;
    } cases[] = {
        {"btnVerifyFolder", [](int* seen) { WhenModal<TFormVerifyFolder>([](auto* f) { ExpectFitsAndSays(f); }, seen); }},
        {"btnDelete", [](int* seen) { WhenModal<TFormDeleteDB>([](auto* f) { ExpectFitsAndSays(f); }, seen); }},
        {"btnLogin", [](int* seen) {
             WhenModal<TFormBackup>(
                 [seen](TFormBackup* f) {
                     ExpectFitsAndSays(f);
                     // The progress form opens over the backup settings form, hidden while it runs.
                     TMemTable* table = Data->kmCegEv;
                     table->SetFilter(QStringLiteral("DB_ID < 0"));
                     table->SetFiltered(true);
                     auto process = std::make_unique<TFormBackupProcess>(f);
                     QCoreApplication::processEvents();  // its run over no rows ends at once
                     table->SetFiltered(false);
                     f->hide();
                     WhenModal<TFormBackupProcess>([](auto* p) { ExpectFitsAndSays(p); }, seen);
                     TModalRunner::Run(process.get());
                 },
                 seen);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        int seen = 0;
        c.expect(&seen);
        QTest::mouseClick(start->findChild<QToolButton*>(c.button), Qt::LeftButton);
        EXPECT_GE(seen, 1);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    }
}

TEST_F(FormsOnALaptop, TheCloudFolderBrowserOpensOverTheSettingsForm) {
    REQUIRE_WEBDAV(e);
    inst.data->WriteSettingStr("CloudServer", QString::fromStdString(e.host));
    inst.data->WriteSettingStr("CloudCaFile", QString::fromStdString(e.caFile));
    std::unique_ptr<TFormBackup> form(TFormBackup::Create(nullptr));
    ASSERT_TRUE(form);
    form->move(RightScreen()->geometry().topLeft() + QPoint(20, 20));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    ASSERT_EQ(form->screen(), RightScreen());
    Choose(form->findChild<QComboBox*>("cmbBackupType"), QString::fromUtf8("Sorvellum szolgáltatás"));
    form->findChild<QLineEdit*>("dfCloudUsername")->setText(QString::fromStdString(e.user1));
    form->findChild<QLineEdit*>("dfCloudPassword")->setText(QString::fromStdString(e.password1));
    int seen = 0;
    WhenModal<TFormWebDavBrowser>([](auto* b) { ExpectFitsAndSays(b); }, &seen);
    form->BackupFolderButton()->trigger();
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}
