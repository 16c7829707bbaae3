// Fuzzes the stand-in SDK's side of the link to a panel's network module. The input is what the
// module sends, fed to the frame decoder once whole and once cut where the input says; both must
// give the same messages and the same verdict. Every message must read the same when written out
// again, and every document the SDK makes of its lines is well-formed XML or refused with the
// one error the document makers throw.
//
// Input: byte 0 gives the number of cuts (its value modulo 8); each of the next that many bytes
// gives the length of one piece (byte + 1); the rest is the stream.
// Run: <fuzz build>/bin/module_link_fuzz -max_total_time=60 fuzz/module_link/corpus
#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/documents.hpp"
#include "sdk/module_protocol.hpp"
#include "src/assertion.hpp"

namespace {

using namespace paradox;
using module_protocol::Message;

struct Decoded {
    std::vector<Message> messages;
    bool good = true;
};

bool same(const Message& a, const Message& b) {
    return a.id == b.id && a.words == b.words && a.lines == b.lines;
}

bool same(const Decoded& a, const Decoded& b) {
    if (a.good != b.good || a.messages.size() != b.messages.size()) return false;
    for (std::size_t i = 0; i < a.messages.size(); ++i) {
        if (!same(a.messages[i], b.messages[i])) return false;
    }
    return true;
}

Decoded decode(const std::vector<std::size_t>& pieces, const char* stream, std::size_t size) {
    module_protocol::FrameDecoder decoder;
    Decoded decoded;
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
        if (!decoded.good || at >= size) break;
        std::size_t count = std::min(piece, size - at);
        decoded.good = decoder.feed(stream + at, count, decoded.messages);
        at += count;
    }
    if (decoded.good && at < size)
        decoded.good = decoder.feed(stream + at, size - at, decoded.messages);
    return decoded;
}

void check_round_trip(const Message& message) {
    std::string frame = module_protocol::encode_frame(message);
    module_protocol::FrameDecoder decoder;
    std::vector<Message> again;
    ALVORIN_ASSERT(decoder.feed(frame.data(), frame.size(), again));
    ALVORIN_ASSERT(again.size() == 1 && same(again[0], message));
}

void check_documents(const std::vector<std::string>& lines) {
    using Maker = std::wstring (*)(const std::vector<std::string>&);
    for (Maker make : {sdk::panel_info_document, sdk::area_list_document, sdk::zone_list_document,
                       sdk::pgm_list_document, sdk::monitoring_document, sdk::change_document}) {
        std::wstring document;
        try {
            document = make(lines);
        } catch (const std::runtime_error&) {
            continue;
        }
        std::wistringstream in(document);
        boost::property_tree::wptree tree;
        boost::property_tree::read_xml(in, tree);  // throws, and so fails, on malformed XML
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::size_t cuts = std::min<std::size_t>(data[0] % 8, size - 1);
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i <= cuts; ++i) pieces.push_back(std::size_t{data[i]} + 1);
    const char* stream = reinterpret_cast<const char*>(data + 1 + cuts);
    std::size_t stream_size = size - 1 - cuts;

    Decoded whole = decode({}, stream, stream_size);
    ALVORIN_ASSERT(same(decode(pieces, stream, stream_size), whole));
    for (const Message& message : whole.messages) {
        check_round_trip(message);
        check_documents(message.lines);
    }
    return 0;
}
