// The cloud service's settings, read from OBTools.ini through the data module, and used by the
// requests.
#include "cloud/zelWebDAVClient.h"

#include "common/MessageBox.h"
#include "TestTemp.h"
#include "cloud/frmWebDavBrowser.h"
#include "WebDavTestEnv.h"
#include "data/dmData.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// A data module of the test's own, its settings file in a temporary folder.
struct OwnDataModule {
    TestTempDir tmp;
    std::unique_ptr<TData> data;
    OwnDataModule() {
        setenv("LOCALAPPDATA", tmp.str().c_str(), 1);
        InitAppPaths(QString::fromStdString(tmp.str()));
        data = std::make_unique<TData>();
        Data = data.get();
    }
    ~OwnDataModule() { Data = nullptr; }
};

}  // namespace

TEST(CloudSettings, DefaultsAndStoredValues) {
    OwnDataModule dm;
    EXPECT_EQ(CloudServer(), "");
    EXPECT_EQ(HelpUrl(), "https://sorvellum.hu/obtools/sugo");
    EXPECT_EQ(CloudConnection().CaFile, "");
    EXPECT_EQ(CloudConnection().WaitTimeoutMs, 90000);

    dm.data->WriteSettingStr("CloudServer", "dav.example.hu:8443");
    dm.data->WriteSettingStr("HelpUrl", "https://example.hu/help");
    dm.data->WriteSettingStr("CloudCaFile", "/etc/obtools/ca.pem");
    EXPECT_EQ(CloudUrlFormat(), "https://dav.example.hu:8443/remote.php/dav/files/%s");
    EXPECT_EQ(CloudUrl(QString::fromUtf8("Kiss Éva")), "https://dav.example.hu:8443/remote.php/dav/files/Kiss%20%C3%89va");
    EXPECT_EQ(HelpUrl(), "https://example.hu/help");
    EXPECT_EQ(CloudConnection().CaFile, "/etc/obtools/ca.pem");
}

// The client made the way the application makes it, from the settings alone.
TEST(CloudSettings, RequestsUseTheStoredServerAndCaFile) {
    REQUIRE_WEBDAV(env);
    OwnDataModule dm;
    dm.data->WriteSettingStr("CloudServer", QString::fromStdString(env.host));
    const QString user = QString::fromStdString(env.user2);
    const QString password = QString::fromStdString(env.password2);
    // Without the CA file the test server is not trusted.
    EXPECT_FALSE(TNextcloudClient(CloudUrl(user), user, password).CheckLogin());
    dm.data->WriteSettingStr("CloudCaFile", QString::fromStdString(env.caFile));
    EXPECT_TRUE(TNextcloudClient(CloudUrl(user), user, password).CheckLogin());
}

// No host set: every cloud action is refused with one error box, and nothing is sent anywhere
// (the user's password least of all).
TEST(CloudSettings, WithoutAServerEveryCloudActionIsRefused) {
    OwnDataModule dm;
    const QString kNoServer = QString::fromUtf8("A felhő szolgáltatás címe nincs beállítva (CloudServer)!");
    TestTempDir tmp;
    const QString file = QString::fromStdString((tmp / "a.zip").string());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("zip");
    f.close();
    const std::function<void()> actions[] = {
        [] { TNextcloudClient(CloudUrl("alice"), "alice", "titok").CheckLogin(); },
        [&] { TNextcloudClient(CloudUrl("alice"), "alice", "titok").UploadFile(file, "/mentes/a.zip"); },
        [] {
            TFormWebDavBrowser browser;
            browser.SetServer(CloudServer());
            browser.SetRootPath(CloudRootPath("alice"));
            browser.SetUserName("alice");
            browser.SetPassword("titok");
            browser.Execute();
        },
    };
    // The key missing (its default), empty, or blank.
    for (const QString& blank : {QString("<missing>"), QString(), QString("  ")}) {
        if (blank != "<missing>") dm.data->WriteSettingStr("CloudServer", blank);
        for (const auto& action : actions) {
            std::vector<TMessageBoxRequest> seen;
            const TMessageBoxHandler previous = SetMessageBoxHandler([&](const TMessageBoxRequest& r) {
                seen.push_back(r);
                return mbOK;
            });
            EXPECT_FALSE(Guarded(action));
            SetMessageBoxHandler(previous);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].Text, kNoServer);
            EXPECT_EQ(seen[0].Icon, TMsgIcon::Error);
        }
    }
}
