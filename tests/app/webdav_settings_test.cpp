// The cloud service's settings, read from OBTools.ini through the data module, and used by the
// requests.
#include "zelWebDAVClient.h"

#include "TestTemp.h"
#include "WebDavTestEnv.h"
#include "dmData.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
    EXPECT_EQ(CloudServer(), "cloud.sorvellum.hu");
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
