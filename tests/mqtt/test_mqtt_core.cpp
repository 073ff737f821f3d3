// anemobus-mqtt's pure parts: the broker URL, topic levels, the payload both
// ways, the back-off, and the command line; and what can be known before the
// network: the password file, and the settings the broker's client refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "backoff.h"
#include "bridge_options.h"
#include "broker_url.h"
#include "mqtt_client.h"
#include "payload.h"
#include "succeeded.h"
#include "test_support.h"
#include "topics.h"

namespace {

using namespace mqtt;
using namespace std::chrono_literals;

TEST(BrokerUrl, SchemesPortsAndAddresses) {
    struct Case {
        const char* text;
        bool tls;
        const char* host;
        int port;
    };
    const Case good[] = {
        {"mqtt://broker.example.org", false, "broker.example.org", 1883},
        {"mqtts://broker.example.org", true, "broker.example.org", 8883},
        {"MQTTS://10.0.0.2:18883/", true, "10.0.0.2", 18883},
        {"mqtt://[::1]:1884", false, "::1", 1884},
        {"mqtts://[fe80::1]", true, "fe80::1", 8883},
    };
    for (const Case& c : good) {
        const auto url = parse_broker_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url->tls, c.tls) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
    }
    EXPECT_EQ(parse_broker_url("mqtt://[::1]:1884")->text(), "mqtt://[::1]:1884");
}

TEST(BrokerUrl, RefusalsSayWhatIsWrong) {
    const std::pair<const char*, const char*> bad[] = {
        {"broker:1883", "mqtt://host[:port]"},
        {"http://broker", "mqtt://host[:port]"},
        {"mqtt://", "no host"},
        {"mqtt://user:secret@broker", "--password-file"},
        {"mqtt://broker:0", "1 to 65535"},
        {"mqtt://broker:x", "1 to 65535"},
        {"mqtt://broker/topic", "no path"},
        {"mqtt://::1", "IPv6 address in brackets"},
        {"mqtt://[::1", "closing bracket"},
        {"mqtt://bro ker", "a name or an address"},
    };
    for (const auto& [text, reason] : bad) {
        const auto url = parse_broker_url(text);
        ASSERT_FALSE(url) << text;
        EXPECT_NE(url.error().find(reason), std::string::npos) << text << ": " << url.error();
    }
}

TEST(Topics, LevelsAreCheckedAndReadingTopicsReadBack) {
    for (const char* good : {"field-1", "Aérodrome Nord", "1", "$site"})
        EXPECT_TRUE(is_topic_level(good)) << good;
    const std::string nul("a\0b", 3);
    for (const std::string& bad :
         {std::string(), std::string("a/b"), std::string("+"), std::string("site#2"), nul,
          std::string("tab\there"), std::string("\xc3\x28")})
        EXPECT_FALSE(is_topic_level(bad)) << bad;
    const auto parts = parse_weather_topic("anemobus/north/7/weather");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->site, "north");
    EXPECT_EQ(parts->id, "7");
    for (const char* other : {"anemobus/north/7/latest", "anemobus/north/weather",
                              "anemobus/a/b/c/weather", "other/north/7/weather"})
        EXPECT_FALSE(parse_weather_topic(other)) << other;
}

TEST(Payload, ReadingsAreWrittenAsTheIssueShowsAndReadBackExactly) {
    const readings::Reading reading{1796737378123, 101591.65625, 22.5, 4.4704, 180};
    std::string json;
    append_weather_payload(json, reading);
    EXPECT_EQ(json,
              "{\"time\":\"2026-12-08T13:42:58.123Z\",\"pressure_pa\":101591.65625,"
              "\"temperature_c\":22.5,\"wind_m_s\":4.4704,\"direction_deg\":180}");
    const auto back = parse_weather_payload(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->received_ms, reading.received_ms);
    EXPECT_EQ(back->pressure, reading.pressure);
    EXPECT_EQ(back->wind, reading.wind);
    const auto spaced = parse_weather_payload(
        " { \"direction_deg\" : -1e1, \"wind_m_s\":0,\"temperature_c\":-40.25,"
        "\"pressure_pa\":9e4,\"time\":\"2026-12-08T13:42:58.123Z\" } ");
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_EQ(spaced->direction, -10.0);
}

TEST(Payload, HostilePayloadsAreRefusedWithTheirReason) {
    const std::string time = "\"time\":\"2026-12-08T13:42:58.123Z\"";
    const std::string rest = ",\"temperature_c\":1,\"wind_m_s\":2,\"direction_deg\":3}";
    const std::pair<std::string, const char*> bad[] = {
        {"", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {"{" + time + ",\"pressure_pa\":NaN" + rest, "pressure_pa is not a finite"},
        {"{" + time + ",\"pressure_pa\":1e999" + rest, "pressure_pa is not a finite"},
        {"{" + time + ",\"pressure_pa\":\"1\"" + rest, "pressure_pa is not a finite"},
        {"{\"time\":\"yesterday\",\"pressure_pa\":1" + rest, "time is not a UTC time"},
        {"{\"time\":\"2026-12-08T13:42:58.123+01:00\",\"pressure_pa\":1" + rest, "UTC time"},
        {"{" + time + rest, "missing"},
        {"{" + time + ",\"pressure_pa\":1,\"pressure_pa\":1" + rest, "twice"},
        {"{" + time + ",\"pressure_pa\":1,\"x\":1" + rest, "unknown member"},
        {"{" + time + ",\"pressure_pa\":1" + rest + "x", "not a JSON object"},
        {"{\"ti\\\"me\":1}", "not a JSON object"},
    };
    for (const auto& [json, reason] : bad) {
        const auto r = parse_weather_payload(json);
        ASSERT_FALSE(r) << json;
        EXPECT_NE(r.error().find(reason), std::string::npos) << json << ": " << r.error();
    }
}

TEST(Backoff, FromOneSecondToThirtyWithJitterAndBackAfterAConnection) {
    Backoff backoff;
    EXPECT_EQ(backoff.next(0.0), 1000ms);
    EXPECT_EQ(backoff.next(0.0), 2000ms);
    EXPECT_EQ(backoff.next(0.999), 3201ms);  // 4 s less nearly a fifth
    for (int i = 0; i < 40; ++i) {
        const auto wait = backoff.next(i % 2 == 0 ? 0.0 : 0.999);
        EXPECT_LE(wait, 30000ms);
        if (i > 3) {
            EXPECT_GE(wait, 24000ms);
        }
    }
    backoff.reset();
    EXPECT_EQ(backoff.next(0.5), 1000ms);  // never under the first wait
}

// Parses argv (the program name first) with a fixed environment.
BridgeParse parse(std::vector<const char*> args, BridgeEnvironment env = {}) {
    if (env.host_name == nullptr) env.host_name = "field-pc";
    if (env.home == nullptr) env.home = "/home/pilot";
    args.insert(args.begin(), "anemobus-mqtt");
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    return parse_bridge_options(static_cast<int>(argv.size()), argv.data(), env);
}

// What comes from the environment: the bus (-b wins over IVYBUS), the site
// from the host name, the outbox under the home, or the unit's first state
// directory.
TEST(BridgeOptions, DefaultsComeFromTheEnvironment) {
    auto r = parse({"--broker", "mqtt://b"}, {.ivybus = "10.1.255.255:2011"});
    ASSERT_EQ(r.kind, BridgeParse::Kind::run) << r.error;
    EXPECT_EQ(r.options.bus, "10.1.255.255:2011");
    EXPECT_EQ(r.options.site, "field-pc");
    EXPECT_EQ(r.options.outbox_path, "/home/pilot/.local/state/anemobus/outbox.db");
    EXPECT_EQ(r.options.outbox_days, 7);
    r = parse({"--broker", "mqtts://b", "-b", "127.255.255.255:2020", "--site", "north", "-i", "3",
               "--outbox-days", "30"},
              {.ivybus = "10.1.255.255:2011", .state_directory = "/var/lib/anemobus:/other"});
    ASSERT_EQ(r.kind, BridgeParse::Kind::run) << r.error;
    EXPECT_EQ(r.options.bus, "127.255.255.255:2020");
    EXPECT_EQ(r.options.site, "north");
    EXPECT_EQ(r.options.only_id->view(), "3");
    EXPECT_EQ(r.options.outbox_path, "/var/lib/anemobus/outbox.db");
    EXPECT_EQ(r.options.outbox_days, 30);
}

TEST(BridgeOptions, EveryBadCommandLineIsAClearError) {
    const std::pair<std::vector<const char*>, const char*> bad[] = {
        {{}, "--broker URL is required"},
        {{"--broker", "tcp://b"}, "mqtt://host[:port]"},
        {{"--broker", "mqtt://b", "--password", "hunter2"}, "never taken on the command line"},
        {{"--broker", "mqtt://b", "--password"}, "never taken on the command line"},
        {{"--broker", "mqtt://b", "--password-file", "/p"}, "needs --user"},
        {{"--broker", "mqtts://b", "--cert", "/c"}, "go together"},
        {{"--broker", "mqtt://b", "--cafile", "/ca"}, "mqtts://"},
        {{"--broker", "mqtt://b", "--site", "a/b"}, "'/', '+' or '#'"},
        {{"--broker", "mqtt://b", "--site", "#"}, "'/', '+' or '#'"},
        {{"--broker", "mqtt://b", "--site", ""}, "empty"},
        {{"--broker", "mqtt://b", "-i", "a+b"}, "'/', '+' or '#'"},
        {{"--broker", "mqtt://b", "-i", "a b"}, "printable"},
        {{"--broker", "mqtt://b", "--outbox-days", "0"}, "1 to 3650"},
        {{"--broker", "mqtt://b", "--outbox-days", "7d"}, "1 to 3650"},
        {{"--broker", "mqtt://b", "--outbox", ""}, "needs a file name"},
        {{"--broker", "mqtt://b", "-n", ""}, "must not be empty"},
        {{"--broker", "mqtt://b", "--bogus"}, "unknown option --bogus"},
        {{"--broker", "mqtt://b", "extra"}, "unexpected argument 'extra'"},
        {{"--broker"}, "needs a value"},
    };
    for (const auto& [args, reason] : bad) {
        const auto r = parse(args);
        EXPECT_EQ(r.kind, BridgeParse::Kind::error) << reason;
        EXPECT_NE(r.error.find(reason), std::string::npos) << r.error;
    }
    // A short option inside a cluster is named by its letter, a long one as written.
    EXPECT_EQ(parse({"--broker", "mqtt://b", "-Zq"}).error, "unknown option -Z");
    EXPECT_EQ(parse({"--broker", "mqtt://b", "-qb"}).error, "option -b needs a value");
    EXPECT_EQ(parse({"--broker", "mqtt://b", "--help=x"}).error, "option --help takes no value");
    EXPECT_EQ(parse({"--broker=mqtt://b", "--site"}).error, "option --site needs a value");
    EXPECT_NE(parse({"--broker", "mqtt://b"}, {.host_name = "a+b"}).error.find("give --site"),
              std::string::npos);
    BridgeEnvironment nowhere{.host_name = "pc", .home = ""};
    const char* argv[] = {"anemobus-mqtt", "--broker", "mqtt://b"};
    EXPECT_NE(
        parse_bridge_options(3, const_cast<char**>(argv), nowhere).error.find("--outbox PATH"),
        std::string::npos);
}

// The password is the file's first line, whatever ends it; a file every
// user can read is used with a warning; a file that gives no password is
// named with why (a folder, which opens but cannot be read, is no empty file).
TEST(BrokerOptions, APasswordFileGivesItsFirstLineOrSaysWhyNot) {
    test_support::TempDir dir("password");
    const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    };
    const Password mine =
        test_support::taken(read_password_file(write("mine", "s3 cr\r\nx\n", 0600)));
    EXPECT_EQ(mine.text, "s3 cr");
    EXPECT_EQ(mine.warning, "");
    BrokerOptions options;
    options.user = "u";
    options.password_file = write("shared", "s3cret", 0644);
    const ClientSetup shared = test_support::taken(client_settings(options));
    EXPECT_EQ(shared.settings.password, "s3cret");
    EXPECT_EQ(shared.warning, "--password-file " + options.password_file +
                                  " can be read by every user of this machine");
    const std::pair<std::string, std::string> unusable[] = {
        {write("empty", "\r\nx\n", 0600), " is empty: the password is its first line"},
        {dir.path() + "/none", "cannot read --password-file " + dir.path() + "/none: No such file"},
        {dir.path(), "cannot read --password-file " + dir.path() + ": Is a directory"},
    };
    for (const auto& [path, text] : unusable) {
        options.password_file = path;
        const auto setup = client_settings(options);
        ASSERT_FALSE(setup) << path;
        EXPECT_NE(setup.error().find(text), std::string::npos) << setup.error();
    }
}

// A setting libmosquitto refuses would be refused on every attempt: create()
// names it before any network, instead of a client that retries for ever.
TEST(MqttClient, WhatLibmosquittoRefusesIsNamedBeforeTheNetwork) {
    Handler handler;
    const auto create = [&](ClientSettings settings) {
        return Client::create(std::move(settings), handler, [](const std::string&) {});
    };
    ClientSettings plain;
    plain.broker = {.tls = false, .host = "127.0.0.1", .port = 1};
    ClientSettings kept = plain;  // its session expiry set up as well
    kept.keep_session = true;
    kept.user = "u";
    kept.password = "p";
    ClientSettings kept_311 = kept;
    kept_311.protocol = Protocol::v311;
    for (const ClientSettings& settings : {plain, kept, kept_311})
        EXPECT_TRUE(test_support::succeeded(create(settings)));

    ClientSettings not_utf8 = plain, wildcard_will = plain, no_ca = plain;
    not_utf8.user = "\xff";
    wildcard_will.will = Message{"anemobus/#", "offline", true};
    no_ca.broker.tls = true;
    no_ca.tls.cafile = "/nonexistent/ca.pem";
    const std::pair<ClientSettings, const char*> refused[] = {
        {not_utf8, "libmosquitto refuses --user and --password-file: Malformed UTF-8"},
        {wildcard_will, "libmosquitto refuses the last will on anemobus/#: "},
        {no_ca, "cannot load --cafile /nonexistent/ca.pem"},
    };
    for (const auto& [settings, text] : refused) {
        const auto client = create(settings);
        ASSERT_FALSE(client) << text;
        EXPECT_NE(client.error().find(text), std::string::npos) << client.error();
    }
}

}  // namespace
