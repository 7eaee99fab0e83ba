#include "AppSetup.h"

#include "AppTermination.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QLocale>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTranslator>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The platform's style, with "*" as the mask of password fields.
class TAppStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The few texts of Qt's file views that its Hungarian translation leaves in English (the kind of
// an entry in a folder list).
class THungarianGaps : public QTranslator {
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                      int /*n*/) const override {
        if (!context || !sourceText || std::strcmp(context, "QAbstractFileIconProvider") != 0) return QString();
        static const struct {
            const char* source;
            const char* hungarian;
        } kTexts[] = {{"Folder", "Mappa"},   {"File Folder", "Fájlmappa"}, {"Drive", "Meghajtó"},
                      {"File", "Fájl"},      {"%1 File", "%1 fájl"},      {"Alias", "Álnév"},
                      {"Shortcut", "Parancsikon"}, {"Unknown", "Ismeretlen"}};
        for (const auto& t : kTexts)
            if (std::strcmp(sourceText, t.source) == 0) return QString::fromUtf8(t.hungarian);
        return QString();
    }
};

// A window's first painting fills the whole image behind it, a few megabytes for a form. Each
// fresh page of it costs a fault, which on a virtual machine the hypervisor takes: for one form
// that alone kept the window's thread busy for tens of milliseconds, and on a busy machine the
// thread then waits its turn as long again. Large blocks are therefore taken from the heap and
// kept there once freed, for the next window, and a few screenfuls of touched memory are at hand
// from the start.
void KeepWindowMemoryAtHand() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    std::size_t screen = std::size_t(1920) * 1080 * 4;
    if (const QScreen* primary = QGuiApplication::primaryScreen()) {
        const QSize size = primary->size() * primary->devicePixelRatio();
        screen = std::size_t(std::max(size.width(), 1)) * std::size_t(std::max(size.height(), 1)) * 4;
    }
    const std::size_t atHand = std::clamp<std::size_t>(4 * screen, 8 << 20, 30 << 20);
    if (auto* block = static_cast<volatile char*>(std::malloc(atHand))) {
        const long page = std::max(::sysconf(_SC_PAGESIZE), 4096L);
        for (std::size_t i = 0; i < atHand; i += std::size_t(page)) block[i] = 0;
        std::free(const_cast<char*>(block));
    }
}

// The calling thread (the window's) asks the scheduler for short turns: it takes no more of the
// processor, but on a busy machine it runs soon after each wake-up instead of after the others'
// full turns. A kernel that knows no such request ignores it; the thread's policy and nice value
// are kept.
void AskForShortTurns() {
    struct {
        std::uint32_t size;
        std::uint32_t policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attr{};
    attr.size = sizeof attr;
    attr.flags = 0x08;  // the thread's policy is kept
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return;
    attr.nice = nice;
    attr.runtime = 500 * 1000;  // half a millisecond a turn
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace

void SetupApplication() {
    InstallTerminationHandling();
    // Numbers, dates and the program's own widgets in Hungarian whatever locale the environment
    // has (a server reached over "ssh -X" often has C.UTF-8).
    QLocale::setDefault(QLocale(QLocale::Hungarian, QLocale::Hungary));
    static bool done = false;
    if (done || !qApp) return;
    done = true;

    KeepWindowMemoryAtHand();
    AskForShortTurns();

    // Qt's own texts (context menus, standard dialogs) in Hungarian where the translation is
    // installed; the message boxes set their button texts themselves either way.
    auto* translator = new QTranslator(qApp);
    if (translator->load(QLocale(QLocale::Hungarian, QLocale::Hungary), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
    QCoreApplication::installTranslator(new THungarianGaps(qApp));

    if (!dynamic_cast<TAppStyle*>(QApplication::style()))
        QApplication::setStyle(new TAppStyle(QStyleFactory::create(QApplication::style()->name())));
}
