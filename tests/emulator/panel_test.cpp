// The emulated panel (panel file, status words, commands), the module protocol's framing, and
// the emulator's handling of bad input on its ports.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <thread>

#include "sdk/module_protocol.hpp"
#include "tools/emulator/emulator.hpp"

namespace {

using namespace paradox::emulator;
namespace protocol = paradox::module_protocol;

// Splits a control line on whitespace into the word list that apply_command takes; runs of spaces
// yield no empty words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Loads the example panel file by path; the file must give description SP6000, at least one zone
// and at least one trouble.
TEST(PanelFile, ExampleFileLoads) {
    Panel panel = load_panel(EXAMPLE_PANEL_FILE);
    EXPECT_EQ(panel.description, "SP6000");
    ASSERT_FALSE(panel.zones.empty());
    EXPECT_FALSE(panel.troubles.empty());
}

// Lines starting with '#' are skipped, and a label keeps everything after its fixed fields,
// spaces, apostrophes and characters outside ASCII included.
TEST(PanelFile, ReadsObjectsAndLabels) {
    Panel panel = parse_panel(
        "# comment\ndescription EVO192\nuser-code 1234\npassword secret\n"
        "area 1 enabled Bureau d'études\narea 2 disabled Spare\n"
        "zone 7 2 enabled Fenêtre 𝄞 nord\npgm 4 00000000 Unused\ntrouble AC failure\n");
    EXPECT_EQ(panel.description, "EVO192");
    EXPECT_EQ(panel.user_code, "1234");
    ASSERT_EQ(panel.areas.size(), 2u);
    EXPECT_EQ(panel.areas[0].label, "Bureau d'études");
    EXPECT_FALSE(panel.areas[1].enabled);
    ASSERT_EQ(panel.zones.size(), 1u);
    EXPECT_EQ(panel.zones[0].label, "Fenêtre 𝄞 nord");
    EXPECT_EQ(reported_partition(panel, panel.zones[0]), 2);  // not an MG or SP panel
    // The PGM given in this text is expected not to be in use.
    EXPECT_FALSE(pgm_in_use(panel.pgms[0]));
    EXPECT_EQ(panel.troubles, std::vector<std::string>{"AC failure"});
}

// Each text must be refused with a runtime_error whose message holds the given fragment: a line
// number, or words naming the fault, such as an area number given twice or bytes that are not
// UTF-8.
TEST(PanelFile, FaultsNameTheLine) {
    struct Case {
        const char* text;
        const char* fault;
    };
    const Case cases[] = {
        {"area x enabled A", "line 1"},
        {"\nzone 1 1 maybe Hall", "line 2"},
        {"pgm 1 XYZ Lamp", "serial"},
        {"door 1 Front", "unknown keyword"},
        {"area 1 enabled A\narea 1 enabled B", "defined twice"},
        {"password two words", "one value"},
        {"area 1 enabled \xC3\x28", "UTF-8"},
    };
    // If parse_panel returns, the case fails; the catch only checks that the message names the
    // fault.
    for (const Case& c : cases) {
        try {
            parse_panel(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
        }
    }
}

// The commands run in order on one panel, so each answer shows the state left by the ones before
// it: zone 1 stays Bypassed through close until unbypass, and area 1's alarm keeps it Armed.
TEST(PanelCommands, ChangeStatusWords) {
    struct Case {
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        {"zone 1 open", "ok zone 1 Opened"},
        {"zone 1 bypass", "ok zone 1 Opened,Bypassed"},
        {"zone 1 close", "ok zone 1 Closed,Bypassed"},
        {"zone 1 unbypass", "ok zone 1 Closed"},
        {"zone 2 alarm", "ok zone 2 Alarm"},
        {"zone 2 clear", "ok zone 2 Closed"},
        {"zone 3 trouble", "ok zone 3 Trouble"},
        {"area 1 arm", "ok area 1 Armed,Ready"},
        {"area 1 alarm", "ok area 1 Armed,Alarm"},
        {"area 1 disarm", "ok area 1 Ready"},
        {"area 2 sleep", "ok area 2 Sleep Armed,Ready"},
        {"pgm 1 on", "ok pgm 1 On"},
        {"pgm 1 off", "ok pgm 1 Off"},
        {"zone 6 open", "error zone 6 is not in use"},
        {"pgm 2 on", "error pgm 2 is not in use"},
        {"area 9 arm", "error no area 9"},
        {"area -1 arm", "error no area -1"},
        {"zone 1 explode", "error unknown zone action 'explode'"},
        {"trouble add AC failure", "ok trouble added: AC failure"},
        {"trouble clear", "ok troubles cleared"},
    };
    // The error cases expect default_panel's zone 6 and PGM 2 not to be in use and areas 9 and -1
    // not to exist.
    Panel panel = default_panel();
    for (const Case& c : cases) EXPECT_EQ(apply_command(panel, words(c.command)), c.answer);
}

// A message with id 7 is encoded, then fed as 3 bytes and then the rest; exactly one message must
// come out, with the same id and lines.
TEST(ModuleProtocol, FramesRoundTripAndBadInputIsRefused) {
    protocol::Message message{7, {"ok"}, {"1\t1\tÉtage", ""}};
    std::string frame = protocol::encode_frame(message);
    std::vector<protocol::Message> out;
    protocol::FrameDecoder decoder;
    ASSERT_TRUE(decoder.feed(frame.data(), 3, out));  // a frame may arrive in pieces
    ASSERT_TRUE(decoder.feed(frame.data() + 3, frame.size() - 3, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 7u);
    EXPECT_EQ(out[0].lines, message.lines);

    const std::string bad[] = {
        std::string("\xFF\xFF\xFF\xFF", 4),  // over the size bound
        std::string("\0\0\0\0", 4),          // empty
        std::string("\0\0\0\x03"
                    "x y",
                    7),  // id not a number
        std::string("\0\0\0\x02"
                    "1 ",
                    6),  // no word
    };
    // Each bad frame goes to a fresh decoder, so no bytes left over from an earlier case change
    // the result.
    for (const std::string& bytes : bad) {
        protocol::FrameDecoder fresh;
        EXPECT_FALSE(fresh.feed(bytes.data(), bytes.size(), out));
    }
}

TEST(EmulatorPorts, BadInputClosesTheLinkAndTheEmulatorGoesOn) {
    boost::asio::io_context io;
    Emulator emulator(io, default_panel(), {"127.0.0.1", 0, 0});
    uint16_t module_port = emulator.module_port();
    uint16_t control_port = emulator.control_port();
    std::thread runner([&] { io.run(); });

    boost::asio::io_context client_io;
    boost::asio::ip::tcp::socket socket(client_io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), module_port});
    // A length prefix far over the frame bound must make the emulator close the module link, which
    // the client sees as eof on its next read.
    boost::asio::write(socket, boost::asio::buffer(std::string("\x7F\xFF\xFF\xFF", 4)));
    char byte = 0;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);

    // After a 5000-byte control line is refused, the emulator must still answer: a zone command
    // succeeds and quit is acknowledged.
    EXPECT_EQ(send_control_line("127.0.0.1", control_port, std::string(5000, 'x')),
              "error line too long");
    EXPECT_EQ(send_control_line("127.0.0.1", control_port, "zone 3 open"), "ok zone 3 Opened");
    EXPECT_EQ(send_control_line("127.0.0.1", control_port, "quit"), "ok bye");
    // join returns only once io.run() does, so the test relies on quit leaving the emulator's
    // io_context with no more work.
    runner.join();
}

}  // namespace
