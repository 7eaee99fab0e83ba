// The folder verification attacked at its steps: SIGTERM, Megszakítás, kill -9, and a colleague
// who swaps the verified folder or one of its subfolders for a link to the administrator's
// private copy, in which every file still matches the manifest. The file changed in the real
// folder never reads RENDBEN, nothing of the private copy is opened, and a stop ends the run
// within a second.
#include "AttackBoxes.h"
#include "AttackScenes.h"
#include "ManifestTestSupport.h"
#include "MemTable.h"
#include "OpenSslOracle.h"
#include "common/AppTermination.h"
#include "verify/frmVerifyFolder.h"

#include <QPushButton>

using namespace attack;

namespace {

const char* const kChanged = "Konyvvizsgalat/2022/valtozott.txt";

// The verified folder's files: name and content.
std::vector<std::pair<std::string, std::string>> Files() {
    std::vector<std::pair<std::string, std::string>> f = {
        {"orbisca.exe", std::string(50000, 'p')},
        {"adatok/CEG001_2022.GBK", std::string(300000, 'd')},
        {"Konyvvizsgalat/#Alap/minta.txt", "minta\n"},
        {kChanged, "az eredeti szöveg\n"},
    };
    for (int i = 0; i < 6; ++i) f.push_back({"Konyvvizsgalat/2022/AuditDok/lap" + std::to_string(i) + ".txt", std::string(2000 + i, 'a' + i)});
    return f;
}

class VerifyAttack : public ::testing::Test {
protected:
    TestTempDir tmp;

    // The folder as the manifest vouches for it, sealed by the OpenSSL command line.
    void MakeFolder(const fs::path& folder) {
        std::string text = "!VERSION=1.0,!CREATED_AT=2024-05-01,!COMPUTER_ID=1A2B3C4D,!COMPANY_ID=CEG001,!DATA_YEAR=2022";
        for (const auto& [name, content] : Files()) {
            WriteBytes(folder / name, content);
            std::string stored = name;
            std::replace(stored.begin(), stored.end(), '/', '\\');
            text += "," + stored + "=" + Sha1Sum(folder / name);
        }
        TestTempDir oracleDir;
        OpenSslOracle oracle(oracleDir);
        ASSERT_NO_FATAL_FAILURE(oracle.Key(kTestPassPhrase.toStdString()));
        WriteBytes(folder / "OBTools.dat", oracle.Seal(text) + "\n");
    }
};

TEST_F(VerifyAttack, EveryStepHolds) {
    const std::uint64_t seed = Seed("VerifyAttack.EveryStepHolds");
    ::chmod(tmp.path().c_str(), 0755);
    // The settings (the manifest's pass phrase) and the folder, its changed file changed after sealing.
    const fs::path base = tmp / "alap";
    {
        SettingsHome home;
        home.Set("ManifestPassPhrase", kTestPassPhrase);
        fs::create_directories(base);
        Must("cp -a " + Quote((home.tmp / "local").string()) + " " + Quote((home.tmp / "app").string()) + " " + Quote(base.string()));
    }
    ASSERT_NO_FATAL_FAILURE(MakeFolder(base / "ellenorzes"));
    ASSERT_NO_FATAL_FAILURE(MakeFolder(base / "titok"));
    WriteBytes(base / "ellenorzes" / kChanged, "megváltoztatott szöveg\n");

    TLocalScenes scenes(tmp.path(), base);
    const auto run = [&](const fs::path& dir, const std::string& at = {}, const std::string& move = {}) {
        return RunChild("DISABLED_VerifyChild.Run", dir.string() + ".log",
                        {"LOCALAPPDATA=" + (dir / "local").string(), "OBT_ATTACK_VERIFY=" + dir.string()}, at, move);
    };
    // The rows the child logged ("note" lines "row NAME STATUS").
    const auto statusOf = [](const TChildRun& r, const std::string& name) {
        for (const auto& n : r.Notes)
            if (n.rfind("row " + name + " ", 0) == 0) return n.substr(5 + name.size());
        return std::string();
    };

    fs::path first;
    scenes.Next(first);
    ASSERT_FALSE(HasFatalFailure());
    const TChildRun listing = run(first);
    ASSERT_GE(listing.EndedNs, 0) << listing.Output;
    ASSERT_EQ(statusOf(listing, kChanged), TFormVerifyFolder::StatusChanged.toStdString()) << listing.Output;
    ASSERT_FALSE(listing.Steps.empty());

    const auto movesFor = LocalMoves({"ellenorzes", "ellenorzes/Konyvvizsgalat", "ellenorzes/Konyvvizsgalat/2022",
                                      "ellenorzes/Konyvvizsgalat/2022/AuditDok"});
    AttackEach(Sample(listing.Steps, seed, std::size_t(10 * Rounds()), movesFor), scenes, run,
               [&](const fs::path&, const TChildRun& r, const TAttack& a) {
                   const std::string changed = statusOf(r, kChanged);
                   std::printf("[ attack ]   %s: %s\n", kChanged, changed.empty() ? "(no row)" : changed.c_str());
                   EXPECT_NE(changed, TFormVerifyFolder::StatusOk.toStdString()) << a.Describe() << ": the changed file reads RENDBEN";
               });
}

}  // namespace

// The verification in the child: the folder OBT_ATTACK_VERIFY/ellenorzes chosen and Ellenőrzés
// pressed; every row is logged. Only run by the test above.
TEST(DISABLED_VerifyChild, Run) {
    const fs::path dir = Env("OBT_ATTACK_VERIFY");
    InstallTerminationHandling();
    LogBoxes();
    InitAppPaths(QString::fromStdString((dir / "app").string()));
    TData data;
    Data = &data;
    {
        TFormVerifyFolder form;
        TChildObserver observer([&form] {
            OnWindowThread([&form] {
                if (auto* b = form.findChild<QPushButton*>("btnVerify")) b->click();
            });
        });
        form.SelectFolder(QString::fromStdString((dir / "ellenorzes").string()));
        if (auto* b = form.findChild<QPushButton*>("btnVerify")) b->click();
        LogEnded(1);
        const TMemTable* t = form.Files();
        for (int i = 0; i < t->RecordCount(); ++i)
            TChildLog::Get().Line("note\trow " + t->Value(i, "FILENAME").toString().toStdString() + " " +
                                  t->Value(i, "STATUS").toString().toStdString());
    }
    Data = nullptr;
}
