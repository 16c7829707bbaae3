// The status's two forms: the metrics and the JSON carry the same figures, the JSON reads back,
// and no credential of the settings reaches either.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>

#include "paradox/config/settings.hpp"
#include "paradox/status/status_figures.hpp"
#include "paradox/status/status_page.hpp"

namespace paradox {
namespace {

// Builds one panel and the server and process figures that the two tests below look for. The
// second entry of objects is the zone count that both forms report as 5. The last event time is
// never set, so the metrics show it as 0 and the JSON as null. In the process block, 4096, 12 and
// 0.5 are resident memory, open descriptors and CPU seconds, and the empty optional is the maximum
// descriptor count.
StatusSnapshot sample_snapshot() {
    StatusSnapshot snapshot;
    PanelStatus panel;
    panel.panel_id = 7;
    panel.linked = true;
    panel.link_changed_seconds = 1700000000.25;
    panel.link_losses = 3;
    panel.objects = {2, 5, 0, 1};
    panel.commands_done = 4;
    panel.commands_stale = 1;
    panel.servers_logged_in = 2;
    snapshot.panels.push_back(panel);
    snapshot.server.logged_in = 2;
    snapshot.server.frames_sent = 123;
    snapshot.server.failed_logins = 6;
    snapshot.server.logins_refused = {{"too_many_failed_logins", 9}};
    snapshot.server.connections_refused = {{"too_many_awaiting_in_all", 1}};
    snapshot.process = {"1.2.3", 1699999999.5, {4096, 12, std::nullopt, 0.5}};
    return snapshot;
}

// Boost's read_json throws on text that is not valid JSON, so status_json must emit parseable text
// or the test fails. The property tree keeps every value as a string, which is why a JSON null
// reads back as the string "null".
boost::property_tree::ptree read_json(const std::string& text) {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    return tree;
}

TEST(StatusPage, MetricsHoldEachFigureWithItsLabels) {
    const std::string text = metrics_text(sample_snapshot());
    // Each expected entry ends in its newline, so "} 3\n" cannot match a line that holds 30. The
    // first entry also checks that the TYPE comment sits directly above its sample.
    const char* lines[] = {
        "# TYPE alvorin_panel_linked gauge\nalvorin_panel_linked{panel_id=\"7\"} 1\n",
        "alvorin_panel_link_changed_timestamp_seconds{panel_id=\"7\"} 1700000000.25\n",
        "alvorin_panel_link_losses_total{panel_id=\"7\"} 3\n",
        "alvorin_panel_last_event_timestamp_seconds{panel_id=\"7\"} 0\n",
        "alvorin_panel_objects{panel_id=\"7\",kind=\"zone\"} 5\n",
        "alvorin_panel_commands_total{panel_id=\"7\",outcome=\"stale\"} 1\n",
        "alvorin_panel_slow{panel_id=\"7\"} 0\n",
        "alvorin_panel_servers_logged_in{panel_id=\"7\"} 2\n",
        "alvorin_server_connections{state=\"logged_in\"} 2\n",
        "alvorin_server_frames_sent_total 123\n",
        "alvorin_server_logins_refused_total{reason=\"too_many_failed_logins\"} 9\n",
        "alvorin_server_connections_refused_total{reason=\"too_many_awaiting_in_all\"} 1\n",
        "alvorin_build_info{version=\"1.2.3\"} 1\n",
        "process_start_time_seconds 1699999999.5\n",
        "process_resident_memory_bytes 4096\n",
        "process_open_fds 12\n",
        "process_cpu_seconds_total 0.5\n",
    };
    // The streamed text names the exact expected line that is missing.
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
    // A figure the platform cannot tell is left out, not shown as 0.
    EXPECT_EQ(text.find("process_max_fds"), std::string::npos);
}

TEST(StatusPage, JsonHoldsTheSameFigures) {
    auto tree = read_json(status_json(sample_snapshot()));
    // Property-tree arrays are children with empty keys, so front().second is the first panel
    // object.
    const auto& panel = tree.get_child("panels").front().second;
    EXPECT_EQ(panel.get<int>("panel_id"), 7);
    EXPECT_TRUE(panel.get<bool>("linked"));
    EXPECT_DOUBLE_EQ(panel.get<double>("link_changed_time"), 1700000000.25);
    EXPECT_EQ(panel.get<int>("link_losses"), 3);
    // The unset last event time comes out as null here, where the metrics show 0.
    EXPECT_EQ(panel.get<std::string>("last_event_time"), "null");
    EXPECT_EQ(panel.get<int>("objects.zone"), 5);
    EXPECT_EQ(panel.get<int>("commands.done"), 4);
    EXPECT_FALSE(panel.get<bool>("slow"));
    EXPECT_EQ(panel.get<int>("servers_logged_in"), 2);
    EXPECT_EQ(tree.get<int>("server.frames_sent"), 123);
    EXPECT_EQ(tree.get<int>("server.logins_refused.too_many_failed_logins"), 9);
    EXPECT_EQ(tree.get<std::string>("process.version"), "1.2.3");
    // Unlike the metrics, which leave the unknown maximum descriptor count out, the JSON keeps the
    // key with a null value.
    EXPECT_EQ(tree.get<std::string>("process.max_fds"), "null");
}

// The status is read by whoever reaches its port: the panels' logins and passwords, and where the
// panels are, stay out of it.
TEST(StatusPage, SnapshotShowsNoCredential) {
    // Empties the installed panel list so the snapshot sees only the entry appended below.
    install_panel_entries({});
    ConnectionSettings entry;
    entry.host = "panel-host.example";
    entry.port = 10000;
    entry.panel_id = 3;
    entry.login = "loginword";
    entry.password = "passwordword";
    // The link-loss count lives behind the entry's runtime object, which is what take_snapshot
    // reads.
    entry.runtime->activity.link_losses = 2;
    append_panel_entry(std::move(entry));
    StatusSnapshot snapshot = take_snapshot();
    ASSERT_EQ(snapshot.panels.size(), 1u);
    EXPECT_EQ(snapshot.panels[0].link_losses, 2u);
    EXPECT_GT(snapshot.panels[0].link_changed_seconds, 0);  // the start, while never linked
    for (const std::string& text : {metrics_text(snapshot), status_json(snapshot)}) {
        EXPECT_EQ(text.find("loginword"), std::string::npos);
        EXPECT_EQ(text.find("passwordword"), std::string::npos);
        // The host is matched by its prefix, so no part of the panel's location leaks either.
        EXPECT_EQ(text.find("panel-host"), std::string::npos);
    }
    // Empties the list again so later tests do not inherit this entry.
    install_panel_entries({});
}

}  // namespace
}  // namespace paradox
