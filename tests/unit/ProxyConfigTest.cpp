#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GLibPtr.h"
#include "LogCapture.h"
#include "ProxyConfig.h"
#include "TempDir.h"

namespace {

class ProxyConfigTest : public ::testing::Test {
  protected:
    // Writes `contents` to a new file of the test's directory.
    std::string write(const std::string& contents) {
        return tmp.write("file-" + std::to_string(++written), contents);
    }
    // A file with one proxy element carrying `attributes`.
    std::string proxy_file(const std::string& attributes) {
        return write("<?xml version=\"1.0\"?>\n<proxyconf>\n  <proxy " + attributes +
                     "/>\n</proxyconf>\n");
    }
    ProxyConfig loaded(const std::string& attributes) {
        ProxyConfig config;
        EXPECT_TRUE(config.load(proxy_file(attributes).c_str())) << log.dump();
        return config;
    }

    TempDir tmp;
    int written = 0;
    LogCapture log;
};

ProxyConfig enabled_config(const std::string& server, uint32_t port,
                           const std::string& username = "", const std::string& password = "") {
    ProxyConfig config;
    config.enabled = true;
    config.server = server;
    config.port = port;
    config.username = username;
    config.password = password;
    return config;
}

// What the resolver answers for `uri`, or an empty string on error.
std::string lookup(GProxyResolver* resolver, const char* uri) {
    GError* error = nullptr;
    const std::unique_ptr<char*, GStrvDeleter> proxies(
        g_proxy_resolver_lookup(resolver, uri, nullptr, &error));
    if (!proxies) {
        g_error_free(error);
        return {};
    }
    return proxies.get()[0] ? proxies.get()[0] : "";
}

}  // namespace

TEST_F(ProxyConfigTest, ReadsTheLastProxyElementsAttributes) {
    const std::string path = write(R"(<proxyconf>
        <proxy server="10.9.9.9" port="1" username="old" password="old"/>
        <proxy server="10.0.0.1" port="3128" username="u" password="p"/>
    </proxyconf>)");
    ProxyConfig config;
    ASSERT_TRUE(config.load(path.c_str())) << log.dump();
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.server, "10.0.0.1");
    EXPECT_EQ(config.port, 3128u);
    EXPECT_EQ(config.username, "u");
    EXPECT_EQ(config.password, "p");
    EXPECT_EQ(config.uri(), "http://u:p@10.0.0.1:3128");
    EXPECT_TRUE(log.logged(G_LOG_LEVEL_DEBUG,
                           "proxy: enabled 1, server '10.0.0.1', port '3128', username 'u', "
                           "password 'p'"))
        << log.dump();
}

TEST_F(ProxyConfigTest, MissingFileMeansNoProxyAndNoError) {
    const std::string missing = tmp.file("nothing.conf");
    ProxyConfig config = enabled_config("stale", 8080, "stale", "stale");
    ASSERT_TRUE(config.load(missing.c_str()));
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.server, "");
    EXPECT_EQ(config.port, 0u);
    EXPECT_EQ(config.username, "");
    EXPECT_EQ(config.password, "");
    EXPECT_TRUE(log.logged(G_LOG_LEVEL_DEBUG, "no proxy configuration file '" + missing + "'"));

    // --proxy= gives the empty path, which names no file either.
    ASSERT_TRUE(config.load(""));
    EXPECT_TRUE(log.logged(G_LOG_LEVEL_DEBUG, "no proxy configuration file ''"));
    EXPECT_EQ(log.countLevel(G_LOG_LEVEL_WARNING), 0u);
}

TEST_F(ProxyConfigTest, NullPathMeansTheDefaultFile) {
    EXPECT_STREQ(ProxyConfig::default_path(), "/etc/network/zelproxy.conf");
    if (g_file_test(ProxyConfig::default_path(), G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "this machine has a proxy configuration";
    ProxyConfig config;
    EXPECT_TRUE(config.load(nullptr));
    EXPECT_TRUE(
        log.logged(G_LOG_LEVEL_DEBUG, "no proxy configuration file '/etc/network/zelproxy.conf'"));
}

TEST_F(ProxyConfigTest, UnparsableFileFailsAndLeavesNothingBehind) {
    for (const char* contents :
         {"", "<proxyconf><proxy server=\"h\" port=\"1\"></proxyconf>", "not xml at all"}) {
        ProxyConfig config = enabled_config("stale", 8080);
        const std::string path = write(contents);
        log.clear();
        EXPECT_FALSE(config.load(path.c_str())) << contents;
        EXPECT_TRUE(
            log.logged(G_LOG_LEVEL_WARNING, "failed parsing proxy config file '" + path + "'"))
            << log.dump();
        EXPECT_FALSE(config.enabled);
        EXPECT_EQ(config.server, "");
        EXPECT_EQ(config.uri(), "direct://");
    }
}

TEST_F(ProxyConfigTest, PortMustBeBetweenOneAnd65534) {
    struct Case {
        const char* attributes;
        bool enabled;
        uint32_t port;
    };
    const std::vector<Case> cases = {
        {R"(server="h" port="1")", true, 1},
        {R"(server="h" port="65534")", true, 65534},
        {R"(server="h" port="3128.9")", true, 3128},  // truncated
        {R"(server="h" port="0")", false, 0},
        {R"(server="h" port="65535")", false, 65535},
        {R"(server="h" port="100000")", false, 100000},
        {R"(server="h" port="abc")", false, 0},
        {R"(server="h" port="-1")", false, 0},
        {R"(server="h")", false, 0},
        {R"(port="3128")", false, 3128},  // no server
        {R"(server="" port="3128")", false, 3128},
    };
    for (const Case& c : cases) {
        const ProxyConfig config = loaded(c.attributes);
        EXPECT_EQ(config.enabled, c.enabled) << c.attributes;
        EXPECT_EQ(config.port, c.port) << c.attributes;
        if (!c.enabled) {
            EXPECT_EQ(config.uri(), "direct://") << c.attributes;
            EXPECT_FALSE(config.glib_proxy_resolver()) << c.attributes;
        }
    }
}

TEST_F(ProxyConfigTest, OtherDocumentShapesGiveNoProxy) {
    for (const char* contents :
         {"<other><proxy server=\"h\" port=\"80\"/></other>",
          "<proxyconf><proxy><server>h</server><port>80</port></proxy></proxyconf>",
          "<proxyconf/>"}) {
        ProxyConfig config;
        ASSERT_TRUE(config.load(write(contents).c_str())) << contents;
        EXPECT_FALSE(config.enabled) << contents;
        EXPECT_EQ(config.server, "") << contents;
    }
}

TEST(ProxyConfigUri, UserInfoIsEscapedAndAlwaysEndsWithAColon) {
    EXPECT_EQ(enabled_config("proxy.lan", 3128).uri(), "http://proxy.lan:3128");
    EXPECT_EQ(enabled_config("proxy.lan", 3128, "u").uri(), "http://u:@proxy.lan:3128");
    EXPECT_EQ(enabled_config("proxy.lan", 3128, "a@b", "p:w").uri(),
              "http://a%40b:p%3Aw@proxy.lan:3128");
    // Sub-delimiters stay, everything else reserved is escaped.
    EXPECT_EQ(enabled_config("h", 1, "a!$&'()*+,;=b", "x/y?z#%").uri(),
              "http://a!$&'()*+,;=b:x%2Fy%3Fz%23%25@h:1");
    // A password without a user name is not written.
    EXPECT_EQ(enabled_config("h", 1, "", "secret").uri(), "http://h:1");
}

TEST(ProxyConfigUri, Ipv6HostsAreBracketedOnce) {
    EXPECT_EQ(enabled_config("[fe80::1]", 8080).uri(), "http://[fe80::1]:8080");
    EXPECT_EQ(enabled_config("fe80::1", 8080).uri(), "http://[fe80::1]:8080");
    EXPECT_EQ(enabled_config("fe80::1%eth0", 8080).uri(), "http://[fe80::1%25eth0]:8080");
    EXPECT_EQ(enabled_config("[fe80::1]", 8080, "u", "p").uri(), "http://u:p@[fe80::1]:8080");
    // Other hosts are escaped but not bracketed.
    EXPECT_EQ(enabled_config("my host", 80).uri(), "http://my%20host:80");
}

TEST(ProxyConfigResolver, SendsAllButLocalDestinationsThroughTheProxy) {
    const GLibPtr<GProxyResolver> resolver =
        enabled_config("10.0.0.1", 3128, "u", "p").glib_proxy_resolver();
    ASSERT_TRUE(resolver);
    EXPECT_EQ(lookup(resolver.get(), "https://enroll.example.com/v1"), "http://u:p@10.0.0.1:3128");
    EXPECT_EQ(lookup(resolver.get(), "http://10.1.2.3:80/"), "http://u:p@10.0.0.1:3128");
    for (const char* local : {"http://localhost:8080/", "http://127.0.0.1/", "http://[::1]:80/",
                              "http://[fe80::1234]:80/"})
        EXPECT_EQ(lookup(resolver.get(), local), "direct://") << local;
}

TEST(ProxyConfigResolver, NoneWithoutAProxy) {
    EXPECT_FALSE(ProxyConfig().glib_proxy_resolver());
}
