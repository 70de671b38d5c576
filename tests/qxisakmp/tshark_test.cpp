// tshark dissects the packets our writers build, from a capture file the
// test writes (UDP to port 500 on 127.0.0.1, nothing sent); our readers then
// read the same file back.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxuserc/client/qxuserc_db.h"
#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"
#include "tests/qxisakmp/packets.h"

namespace {

void put16le(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32le(Bytes& b, uint32_t v) {
    put16le(b, static_cast<uint16_t>(v));
    put16le(b, static_cast<uint16_t>(v >> 16));
}

// A capture of raw IPv4 frames, each one UDP datagram 127.0.0.1:500 ->
// 127.0.0.1:500.
Bytes pcap_of(const std::vector<BuiltPacket>& packets) {
    Bytes f;
    put32le(f, 0xa1b2c3d4);
    put16le(f, 2);
    put16le(f, 4);
    put32le(f, 0);
    put32le(f, 0);
    put32le(f, 65535);
    put32le(f, 101);  // raw IP
    uint32_t t = 1700000000;
    for (const BuiltPacket& p : packets) {
        const uint16_t udp_len = static_cast<uint16_t>(8 + p.bytes.size());
        const uint16_t ip_len = static_cast<uint16_t>(20 + udp_len);
        Bytes ip = {0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len), 0, 1, 0x40, 0, 64, 17,
                    0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        const Bytes udp = {0x01, 0xf4, 0x01, 0xf4, static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0, 0};
        put32le(f, t++);
        put32le(f, 0);
        put32le(f, ip_len);
        put32le(f, ip_len);
        f.insert(f.end(), ip.begin(), ip.end());
        f.insert(f.end(), udp.begin(), udp.end());
        f.insert(f.end(), p.bytes.begin(), p.bytes.end());
    }
    return f;
}

// The frames' ISAKMP payloads back out of the capture.
std::vector<Bytes> read_pcap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> out;
    size_t pos = 24;
    while (pos + 16 <= f.size()) {
        const uint32_t len = f[pos + 8] | f[pos + 9] << 8 | f[pos + 10] << 16 | static_cast<uint32_t>(f[pos + 11]) << 24;
        pos += 16;
        if (pos + len > f.size() || len < 28) break;
        out.emplace_back(f.begin() + static_cast<long>(pos) + 28, f.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return out;
}

std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

class TsharkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
        char dir[] = "/tmp/qxisakmp_pcap_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        list_ = qxset_new("");
        qxobj_set_member(list_, "isakmp1024", group_object("dhgen_params.pem", "isakmp1024", true));
        qxobj_set_member(groups_.get(), "dhparams_list", list_);
        dhgroup_set_database(groups_.get());
        key_ = dh_key_object("dhgen_a.pem", "isakmp1024");
        packets_ = build_packets(key_, pki_bytes("cert_sha1.der"));
        path_ = dir_ + "/ike.pcap";
        const Bytes f = pcap_of(packets_);
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<long>(f.size()));
        // The seeds of the fuzz targets come from here when asked for.
        if (const char* seeds = std::getenv("QX_IKE_SEED_DIR"))
            for (size_t i = 0; i < packets_.size(); ++i) write_packet_seed(seeds, i);
    }
    void write_seed(const std::string& path, uint8_t option, const uint8_t* p, size_t n) {
        std::ofstream s(path, std::ios::binary);
        s.put(static_cast<char>(option));
        s.write(reinterpret_cast<const char*>(p), static_cast<long>(n));
    }
    // The packet target's option byte: stage, phase and method as it reads them.
    void write_packet_seed(const std::string& dir, size_t i) {
        const BuiltPacket& b = packets_[i];
        const int phase = b.phase == 1 ? 0 : b.phase == 2 ? 1 : b.phase == 3 ? 2 : 3;
        const int method = b.auth_method == 0 ? 0 : b.auth_method == 1 ? 1 : b.auth_method == 3 ? 2 : 3;
        write_seed(dir + "/ike_packet/" + std::to_string(i), static_cast<uint8_t>(b.stage | phase << 4 | method << 6),
                   b.bytes.data(), b.bytes.size());
    }
    void TearDown() override {
        if (key_) QxSet_unref(key_);
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    // One line per frame of the fields asked for, occurrences joined by ",",
    // fields by sep.
    std::vector<std::string> fields(const std::string& names, const char* sep = "/s") {
        std::string cmd = "tshark -r " + path_ + " -T fields -E occurrence=a -E aggregator=, -E separator=" + sep;
        std::istringstream in(names);
        std::string n;
        while (in >> n) cmd += " -e " + n;
        std::istringstream lines(output_of(cmd + " 2>/dev/null"));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(lines, line)) out.push_back(line);
        return out;
    }

    GroupDatabase groups_;
    QxSet* list_ = nullptr;
    QxSet* key_ = nullptr;
    std::string dir_, path_;
    std::vector<BuiltPacket> packets_;
};

}  // namespace

TEST_F(TsharkTest, EveryPacketDissectsCleanly) {
    ASSERT_EQ(packets_.size(), 7u);
    const std::string verbose = output_of("tshark -r " + path_ + " -V 2>&1");
    EXPECT_NE(verbose.find("Internet Security Association and Key Management Protocol"), std::string::npos);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
    const std::vector<std::string> lines = fields("isakmp.exchangetype isakmp.typepayload isakmp.length");
    ASSERT_EQ(lines.size(), packets_.size());
    // Exchange, then every payload's type in wire order (SA, Proposal and
    // Transform nested), then the packet's length.
    const std::string want[] = {
        "2 1,2,3,3,2,3,3,13 ",
        "2 4,10,7 ",
        "2 5,6,9 ",
        "4 1,2,3,3,4,10,5,13 ",
        "32 8,1,2,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,2,3,3,2,3,10,5,5 ",
        "5 8,11,12 ",
        "6 8,14 ",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], want[i] + std::to_string(packets_[i].bytes.size())) << packets_[i].name;
    }
}

TEST_F(TsharkTest, FieldsAreWhatTheWritersWereGiven) {
    struct Case {
        size_t frame;
        std::string field;
        std::string value;
    };
    const Case cases[] = {
        {0, "isakmp.vid_bytes", hex(kQxVendorId, 20) + "000000020000" + "0fa20000000000000000" + "18" +
                                    (qxuserc_db_zlan_enabled() ? "80" : "00") + "0000"},
        {0, "isakmp.prop.number", "1,2"},
        {0, "isakmp.prop.protoid", "1,1"},
        {0, "isakmp.trans.number", "1,2,1,2"},
        {0, "isakmp.ike.attr.encryption_algorithm", "5,1,5,1"},
        {0, "isakmp.ike.attr.hash_algorithm", "2,1,2,1"},
        {0, "isakmp.ike.attr.authentication_method", "1,1,1,1"},
        {0, "isakmp.ike.attr.group_description", "2,2,2,2"},
        {0, "isakmp.ike.attr.life_duration", "28800,28800,28800,28800"},
        {0, "isakmp.sa.doi", "1"},
        {0, "isakmp.ispi", "c1c2c3c4c5c6c7c8"},
        {1, "isakmp.certreq.type", "4"},
        {1, "isakmp.payloadlength", "132,24,22"},
        {2, "isakmp.id.type", "9"},
        {2, "isakmp.cert.encoding", "4"},
        {2, "isakmp.payloadlength", "25," + std::to_string(5 + pki_bytes("cert_sha1.der").size()) + ",132"},
        {3, "isakmp.id.data.user_fqdn", "abc"},
        {3, "isakmp.id.type", "3"},
        {4, "isakmp.prop.number", "1,2,2"},
        {4, "isakmp.prop.protoid", "3,3,2"},
        {4, "isakmp.spi", "1000a001,1000a001,2000b002"},
        {4, "isakmp.prop.transforms", "16,2,1"},
        {4, "isakmp.ipsec.attr.encap_mode", "1,61440,1,61440,1,61440,1,61440,1,61440,1,61440,1,61440,1,61440,1,61440,1"},
        {4, "isakmp.id.type", "1,4"},
        {4, "isakmp.id.data.ipv4_addr", "10.0.0.5,192.168.0.0"},
        {4, "isakmp.id.data.ipv4_subnet", "255.255.0.0"},
        {5, "isakmp.notify.msgtype", "24"},
        {5, "isakmp.notify.protoid", "3"},
        {5, "isakmp.spi", "33445566"},
        {5, "isakmp.delete.protoid", "3"},
        {5, "isakmp.delete.spi", "1000a001"},
        {6, "isakmp.cfg.type", "1"},
        {6, "isakmp.cfg.identifier", "4660"},
        {6, "isakmp.cfg.attr.type", "13,14,15,16384"},
        {6, "isakmp.messageid", "0x0badcafe"},
    };
    // One run of tshark for all the fields: a column per case.
    std::string names;
    std::map<std::string, size_t> column_of;
    for (const Case& c : cases)
        if (column_of.emplace(c.field, column_of.size()).second) names += c.field + " ";
    const std::vector<std::string> lines = fields(names, "/t");
    ASSERT_EQ(lines.size(), packets_.size());
    std::vector<std::vector<std::string>> columns;
    for (const std::string& line : lines) {
        std::vector<std::string> cols;
        std::istringstream in(line);
        std::string col;
        while (std::getline(in, col, '\t')) cols.push_back(col);
        cols.resize(column_of.size());
        columns.push_back(cols);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(columns[c.frame][column_of[c.field]], c.value) << packets_[c.frame].name << ": " << c.field;
    }
}

TEST_F(TsharkTest, OurReadersReadTheCaptureBack) {
    const std::vector<Bytes> frames = read_pcap(path_);
    ASSERT_EQ(frames.size(), packets_.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const BuiltPacket& b = packets_[i];
        EXPECT_EQ(frames[i], b.bytes) << b.name;
        QxIkeNegCxt cxt;
        cxt.p1 = std::make_unique<IkePhaseContext>();
        cxt.p2 = std::make_unique<IkePhase2State>();
        cxt.p1->stage = cxt.p2->stage = b.stage;
        cxt.p1->auth_method = b.auth_method;
        cxt.p1->packet_len = cxt.p2->packet_len = static_cast<uint32_t>(frames[i].size());
        int notify = 0;
        ASSERT_EQ(identifyPayloads(frames[i].data(), b.phase, &cxt, b.informational, &notify), 0) << b.name;
        EXPECT_EQ(processMiscPayloads(frames[i].data(), b.phase, &cxt, &notify), 0) << b.name;
        const PayloadMap& map = (b.phase == 2 || b.phase == 6) ? cxt.p2->map : cxt.p1->map;
        EXPECT_EQ(map.end_offset, frames[i].size()) << b.name;
        for (uint32_t r = 0; r < map.row_count; ++r)
            for (uint32_t k = 0; k < map.rows[r].occurrences; ++k) {
                const uint8_t* p = frames[i].data() + map.rows[r].offsets[k];
                const size_t n = map.rows[r].lengths[k];
                int got = -2;
                uint8_t buf[2048];
                int len = 0, t = 0;
                IsakmpBlob blob{};
                switch (map.rows[r].type) {
                case PA_SA: {
                    if (const char* seeds = std::getenv("QX_IKE_SEED_DIR")) {
                        const int ph = b.phase == 1 ? 0 : b.phase == 2 ? 1 : 2;
                        write_seed(std::string(seeds) + "/ike_attr/sa" + std::to_string(i),
                                   static_cast<uint8_t>(ph << 2), p, n);
                    }
                    auto list = std::make_unique<IsakmpProposalList>();
                    got = processSAPayload(p, static_cast<int>(n), b.phase, &cxt, list.get(), 0, 0, &notify);
                    break;
                }
                case PA_KEY: {
                    QxSet* peer = nullptr;
                    got = processKeyPayload(p, n, b.phase, &cxt, &peer, nullptr, 2, &notify);
                    EXPECT_NE(peer, nullptr);
                    if (peer) QxSet_unref(peer);
                    break;
                }
                case PA_ID: got = processIDPayload(p, n, b.phase, &cxt, 0, k == 0, &notify); break;
                case PA_CERT: got = processCertPayload(p, n, &cxt, buf, buf + 1, sizeof buf - 1, &len, &notify); break;
                case PA_CERTREQ: got = processCertreqPayload(p, n, buf, buf + 1, sizeof buf - 1, &len, &notify); break;
                case PA_HASH: got = processHashPayload(p, n, b.phase, &cxt, buf, &notify); break;
                case PA_SIG: got = processSigPayload(p, n, &cxt, &blob, &notify); break;
                case PA_NONCE: got = processNoncePayload(p, n, b.phase, &cxt, &blob, &notify); break;
                case PA_NOTIFY: got = processNotifyPayload(p, n, b.phase, &cxt, &t, nullptr, &notify, nullptr); break;
                case PA_DELETE: {
                    int kind, count, size;
                    std::vector<std::vector<uint8_t>> spis;
                    got = processDeletePayload(p, n, b.phase, &cxt, &kind, &count, &size, &spis);
                    EXPECT_EQ(count, 1);
                    break;
                }
                case PA_VENDORID: got = processVendorIDPayload(p, n, b.phase, &cxt, &notify); break;
                case PA_ATTRIBUTE: {
                    if (const char* seeds = std::getenv("QX_IKE_SEED_DIR"))
                        write_seed(std::string(seeds) + "/ike_attr/attr" + std::to_string(i), 3 | 3 << 2, p, n);
                    cAttValList list;
                    uint8_t type, id[2];
                    got = processAttributePayload(p, n, &type, id, list, &notify);
                    EXPECT_EQ(list.count(), 4u);
                    break;
                }
                }
                // The known-gateway rule refuses a user's ID from nobody known.
                EXPECT_EQ(got, static_cast<int>(n)) << b.name << " payload " << int(map.rows[r].type);
            }
        if (b.phase == 1 && i == 0) {
            EXPECT_EQ(cxt.p1->vendor, 1);
            EXPECT_EQ(cxt.p1->version, 4002);
        }
    }
}
