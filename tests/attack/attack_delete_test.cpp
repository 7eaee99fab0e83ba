// The deletion of a company-year attacked at its steps: kill -9 (then the deletion again),
// SIGTERM, Megszakítás, and a colleague who swaps the company's or the year's folder, a named
// subfolder, or the far end of the administrator's own link to a moved folder, for a link to the
// administrator's private folder. Nothing of the private folder and nothing of the other
// company-years is touched, the boxes are Hungarian, a stop ends the run within a second.
#include "AttackBoxes.h"
#include "AttackScenes.h"
#include "FormsTestSupport.h"
#include "catalogue/tmpDBFilter.h"
#include "common/AppTermination.h"
#include "delete/frmDeleteDB.h"

#include <QPushButton>

using namespace attack;

namespace {

class DeleteAttack : public ::testing::Test {
protected:
    TestTempDir tmp;
};

TEST_F(DeleteAttack, EveryStepHolds) {
    const std::uint64_t seed = Seed("DeleteAttack.EveryStepHolds");
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path base = tmp / "alap";
    {
        Installation inst;
        fs::create_directories(base);
        Must("cp -a " + Quote(inst.Path("orbisca").toStdString()) + " " + Quote(inst.Path("local").toStdString()) + " " +
             Quote(base.string()));
    }
    // The administrator's own link to the company-year's folder, moved elsewhere (group-writable).
    const fs::path year = base / "orbisca/Konyvvizsgalat/CEG001/2022";
    fs::create_directories(base / "athelyezett");
    fs::rename(year, base / "athelyezett/2022");
    fs::create_directory_symlink("../../../athelyezett/2022", year);
    fs::create_directories(base / "titok/belso");
    for (const char* n : {"titok.txt", "belso/titok.txt"}) std::ofstream(base / "titok" / n) << "az adminisztrátor titka\n";

    TLocalScenes scenes(tmp.path(), base);
    const auto run = [&](const fs::path& dir, const std::string& at = {}, const std::string& move = {}) {
        return RunChild("DISABLED_DeleteChild.Run", dir.string() + ".log",
                        {"LOCALAPPDATA=" + (dir / "local").string(), "OBT_ATTACK_DELETE=" + (dir / "orbisca").string()}, at, move);
    };
    // The names in which two snapshots differ.
    const auto differ = [](const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
        std::string out;
        for (const auto& [k, v] : a)
            if (!b.count(k) || b.at(k) != v) out += " " + k;
        for (const auto& [k, v] : b)
            if (!a.count(k)) out += " +" + k;
        return out;
    };
    // The other company-years' documents, which no deletion of CEG001/2022 may touch. A colleague's
    // swap moves a folder under another name: it is compared under its own name.
    const auto others = [](const fs::path& dir) {
        std::map<std::string, std::string> all;
        const std::string swapped = ".kolléga";
        for (auto& [name, content] : Snapshot(dir / "orbisca/Konyvvizsgalat")) {
            if (content == "link:" + TLocalScenes::Private(dir).string()) continue;
            std::string own = name;
            if (const auto at = own.find(swapped); at != std::string::npos) own.erase(at, swapped.size());
            if (own.rfind("CEG001/2022", 0) != 0) all[own] = content;
        }
        return all;
    };

    fs::path first;
    scenes.Next(first);
    ASSERT_FALSE(HasFatalFailure());
    // Every scene starts as this one: the other company-years as they must stay.
    const auto othersBefore = others(first);
    const TChildRun listing = run(first);
    ASSERT_GE(listing.EndedNs, 0) << listing.Output;
    ASSERT_FALSE(fs::exists(first / "athelyezett/2022")) << "the unattacked deletion left the folder";
    ASSERT_FALSE(listing.Steps.empty());

    const std::vector<std::string> swaps = {"orbisca/Konyvvizsgalat/CEG001", "orbisca/Konyvvizsgalat/CEG001/2022",
                                            "orbisca/Konyvvizsgalat/CEG001/2022/Iktato", "athelyezett/2022", "athelyezett"};
    // A folder the colleague swaps is there until the deletion's walk removes it: a swap is tried
    // at the steps before the removal of anything of its name.
    std::map<std::string, std::set<std::string>> goneAt;  // name -> the steps where it may be gone
    {
        std::set<std::string> removed;
        for (const auto& step : listing.Steps) {
            for (const auto& name : removed) goneAt[name].insert(step.Key());
            if (step.Kind == "remove") removed.insert(step.What);
        }
    }
    const auto movesFor = [&](const TStepId& step) {
        std::vector<std::string> there;
        for (const auto& s : swaps)
            if (!goneAt[fs::path(s).filename().string()].count(step.Key())) there.push_back(s);
        return LocalMoves(there)(step);
    };
    AttackEach(Sample(listing.Steps, seed, std::size_t(10 * Rounds()), movesFor), scenes, run,
               [&](const fs::path& dir, const TChildRun&, const TAttack& a) {
                   EXPECT_EQ(differ(others(dir), othersBefore), "") << a.Describe() << ": another company-year's documents changed";
                   if (a.Move != "kill") return;
                   // The deletion again: it finishes what the killed one began, or says why not.
                   const TChildRun again = run(dir);
                   ExpectHungarianBoxes(again, a);
                   EXPECT_EQ(differ(others(dir), othersBefore), "") << a.Describe() << ": the next deletion changed another company-year";
               });
}

}  // namespace

// The deletion in the child: the administrator logs in, ticks CEG001/2022 and presses Törlés,
// answering Igen. Only run by the test above.
TEST(DISABLED_DeleteChild, Run) {
    InstallTerminationHandling();
    SetEndProgramHandler([] {});
    LogBoxes();
    InitAppPaths(QString::fromStdString(Env("OBT_ATTACK_DELETE")));
    TData data;
    Data = &data;
    ASSERT_TRUE(data.Login(fixtures::kDemoUser, fixtures::kDemoPassword));
    {
        std::unique_ptr<TFormDeleteDB> form(TFormDeleteDB::Create(nullptr));
        ASSERT_TRUE(form);
        TMemTable* t = data.kmCegEv;
        bool ticked = false;
        for (int i = 0; i < t->RecordCount(); ++i)
            if (t->Value(i, "CEG_STRID").toString() == "CEG001" && t->Value(i, "DB_DATAYEAR").toInt() == 2022) {
                t->SetValue(i, "DB_SELECTED", 1);
                ticked = true;
            }
        ASSERT_TRUE(ticked);
        form->show();
        TChildObserver observer([&form] {
            OnWindowThread([&form] {
                if (auto* b = form->findChild<QPushButton*>("btnAbort")) b->click();
            });
        });
        form->findChild<QPushButton*>("btnDelete")->click();
        LogEnded(1);
    }
    Data = nullptr;
}
