#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/qxkey/qxbignum.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"
#include "tests/lib/qxset/settext_helpers.h"
#include "tests/lib/qxu/log_capture.h"

namespace {

Bytes reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

Bytes unhex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

std::map<std::string, std::string> rfc5114_answer() {
    std::map<std::string, std::string> m;
    std::ifstream in(pki_path("rfc5114_2048_256.txt"));
    std::string name, value;
    while (in >> name) {
        if (name[0] == '#') {
            std::getline(in, value);
            continue;
        }
        in >> value;
        m[name] = value;
    }
    return m;
}

QxSet* key_from_be(const Bytes& priv, const Bytes& pub, const char* group) {
    QxSet* obj = qxset_new("");
    if (!priv.empty()) put_le_hex(obj, "private", priv);
    put_le_hex(obj, "public", pub);
    qxobj_set_str(obj, "dhparams_id", group);
    return obj;
}

Bn group_prime(const char* name) {
    DhGroupRef g = dhgroup_get(name);
    return Bn(g ? BN_dup(g->prime) : nullptr);
}

Bytes number_be(const BIGNUM* n) { return bn_be(n); }

}  // namespace

TEST(DhKey, SecretEqualsOpensslDeriveReversed) {
    GroupDatabase db;
    struct Case {
        const char* stem;
        const char* group;
    };
    for (const Case& c : {Case{"dhgen", "gen1024"}, Case{"dhmodp", "modp2048"}}) {
        SCOPED_TRACE(c.stem);
        const std::string s = c.stem;
        const Bytes want = reversed(pki_bytes(s + "_shared.bin"));
        SetHolder a(dh_key_object(s + "_a.pem", c.group)), b(dh_key_object(s + "_b.pem", c.group));
        SetHolder a_pub(dh_key_object(s + "_a.pem", c.group, false)), b_pub(dh_key_object(s + "_b.pem", c.group, false));
        for (auto [x, y] : {std::pair{a.get(), b_pub.get()}, std::pair{b.get(), a_pub.get()}, std::pair{a_pub.get(), b.get()}}) {
            Bytes out(want.size() + 8, 0xee);
            ASSERT_EQ(dhkey_shared_secret(x, y, out.data(), out.size()), static_cast<int>(want.size()));
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(want.size())), want);
            EXPECT_EQ(out.back(), 0xee);
        }
        // A short output takes the least significant bytes.
        Bytes six(6);
        ASSERT_EQ(dhkey_shared_secret(a.get(), b_pub.get(), six.data(), six.size()), 6);
        EXPECT_EQ(six, Bytes(want.begin(), want.begin() + 6));
        // Neither private: no secret.
        EXPECT_EQ(dhkey_shared_secret(a_pub.get(), b_pub.get(), six.data(), six.size()), -1);
    }
}

TEST(DhKey, SecretNeverInTheLog) {
    GroupDatabase db;
    SetHolder a(dh_key_object("dhgen_a.pem", "gen1024")), b(dh_key_object("dhgen_b.pem", "gen1024", false));
    const Bytes secret = reversed(pki_bytes("dhgen_shared.bin"));
    const int was = qx_verbose;
    qx_verbose = 1;
    LogCapture log;
    Bytes out(128);
    ASSERT_EQ(dhkey_shared_secret(a.get(), b.get(), out.data(), out.size()), 128);
    int size = 16;
    EXPECT_NE(get_shared_key(a.get(), b.get(), "ike", &size), nullptr);
    qx_verbose = was;
    const std::string text = log.text();
    EXPECT_NE(text.find("DhKey_genkey"), std::string::npos);
    // Neither as one hex run nor as the dump's spaced byte groups.
    EXPECT_EQ(text.find(hex(Bytes(secret.begin(), secret.begin() + 4))), std::string::npos);
    char spaced[16];
    std::snprintf(spaced, sizeof spaced, "%02x %02x %02x", secret[0], secret[1], secret[2]);
    EXPECT_EQ(text.find(spaced), std::string::npos);
}

TEST(DhKey, Rfc5114KnownAnswer) {
    GroupDatabase db;
    auto m = rfc5114_answer();
    ASSERT_EQ(m.size(), 5u);
    SetHolder a(key_from_be(unhex(m["xA"]), unhex(m["yA"]), "rfc5114"));
    SetHolder b(key_from_be(unhex(m["xB"]), unhex(m["yB"]), "rfc5114"));
    const Bytes z = reversed(unhex(m["Z"]));
    Bytes out(z.size());
    ASSERT_EQ(dhkey_shared_secret(a.get(), b.get(), out.data(), out.size()), 256);
    EXPECT_EQ(out, z);
    ASSERT_EQ(dhkey_shared_secret(b.get(), a.get(), out.data(), out.size()), 256);
    EXPECT_EQ(out, z);
}

TEST(DhKey, RefusedPeerValuesAndSecrets) {
    GroupDatabase db;
    Bn p = group_prime("modp2048");
    Bn pm1(BN_dup(p.get())), pp1(BN_dup(p.get())), half(BN_dup(p.get()));
    BN_sub_word(pm1.get(), 1);
    BN_add_word(pp1.get(), 1);
    BN_rshift1(half.get(), pm1.get());
    // A quadratic non-residue y gives y^((p-1)/2) = p - 1.
    Bn nonres(BN_new());
    {
        BN_CTX* ctx = BN_CTX_new();
        Bn r(BN_new());
        for (unsigned long y = 3;; y += 2) {
            BN_set_word(nonres.get(), y);
            BN_mod_exp(r.get(), nonres.get(), half.get(), p.get(), ctx);
            if (BN_cmp(r.get(), pm1.get()) == 0) break;
        }
        BN_CTX_free(ctx);
    }
    Bn zero(BN_new()), one(BN_new()), two(BN_new()), three(BN_new());
    BN_zero(zero.get());
    BN_one(one.get());
    BN_set_word(two.get(), 2);
    BN_set_word(three.get(), 3);
    struct Case {
        const char* what;
        const BIGNUM* x;
        const BIGNUM* y;
        const char* log;  // null: accepted
    };
    const Case cases[] = {
        {"peer 0", three.get(), zero.get(), "illegal peer value"},
        {"peer 1", three.get(), one.get(), "illegal peer value"},
        {"peer p - 1", three.get(), pm1.get(), "illegal peer value"},
        {"peer p", three.get(), p.get(), "illegal peer value"},
        {"secret 1", zero.get(), two.get(), "illegal shared secret :1"},
        {"secret p - 1", half.get(), nonres.get(), "illegal shared secret : -1"},
        {"peer 2", three.get(), two.get(), nullptr},
    };
    const int was = qx_verbose;
    qx_verbose = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        SetHolder a(key_from_be(number_be(c.x).empty() ? Bytes{0} : number_be(c.x), Bytes{2}, "modp2048"));
        SetHolder b(key_from_be({}, number_be(c.y).empty() ? Bytes{0} : number_be(c.y), "modp2048"));
        Bytes out(256);
        const int n = dhkey_shared_secret(a.get(), b.get(), out.data(), out.size());
        if (c.log) {
            EXPECT_EQ(n, -1);
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(n, 256);
        }
    }
    qx_verbose = was;
}

TEST(DhKey, PrivateValueLengths) {
    GroupDatabase db;
    DhGroupRef g = dhgroup_get("");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->name, "modp2048");
    struct Case {
        int bits;
        int bytes;
    };
    const Case cases[] = {{8, 256}, {120, 256}, {127, 16}, {128, 16}, {129, 17}, {1024, 128}, {2048, 256}, {2049, 256}, {9000, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        DhKey k(g, c.bits);
        ASSERT_EQ(k.IsBad(), 0);
        EXPECT_EQ(k.IsPrivate(), 1);
        SetHolder obj(k.ToObject());
        Bn x(bn_from_value_attr(obj.get(), "private"));
        ASSERT_NE(x, nullptr);
        EXPECT_LE(BN_num_bytes(x.get()), c.bytes);
        EXPECT_GE(BN_num_bytes(x.get()), c.bytes - 3);
        EXPECT_STREQ(qxobj_get_str(obj.get(), "dhparams_id"), "modp2048");
        // The public value is g^x mod p.
        Bn y(bn_from_value_attr(obj.get(), "public")), want(BN_new());
        BN_CTX* ctx = BN_CTX_new();
        BN_mod_exp(want.get(), g->root, x.get(), g->prime, ctx);
        BN_CTX_free(ctx);
        EXPECT_EQ(BN_cmp(y.get(), want.get()), 0);
    }
    // Two keys agree on their secret; a larger output gets only p's length.
    std::unique_ptr<DhKey> a(dhkey_generate("qx", 128)), b(dhkey_generate(nullptr, 128));
    ASSERT_TRUE(a && b);
    Bytes s1(300, 0), s2(300, 0);
    EXPECT_EQ(DhKey_genkey(a.get(), b.get(), s1.data(), s1.size()), 256);
    EXPECT_EQ(DhKey_genkey(b.get(), a.get(), s2.data(), s2.size()), 256);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(dhkey_generate("no-such-group", 128), nullptr);
}

TEST(DhKey, HashFoldsThePublicValue) {
    GroupDatabase db;
    SetHolder a(dh_key_object("dhgen_a.pem", "gen1024", false));
    Bn y(bn_from_value_attr(a.get(), "public"));
    Bytes le(128);
    BN_bn2lebinpad(y.get(), le.data(), 128);
    uint8_t fold[6] = {};
    for (size_t i = 0; i < le.size(); ++i) fold[i % 6] ^= le[i];
    const char* h = dhkey_object_hash(a.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h), hex(Bytes(fold, fold + 6)));

    SetHolder lost(dh_key_object("dhgen_a.pem", "gen1024", false));
    qxobj_set_str(lost.get(), "dhparams_id", "missing");
    DhKey k(lost.get());
    EXPECT_STREQ(k.GetHash(), "Error");
    EXPECT_EQ(dhkey_object_hash(lost.get()), nullptr);

    // The object's hash and the key's agree whatever the value's text.
    struct Case {
        const char* what;
        Bytes value;  // least significant byte first; empty: no public value
        const char* hash;  // null: no hash
    };
    Bytes padded = le;
    padded.insert(padded.end(), 8, 0);
    const Case cases[] = {
        {"the value as stored", le, nullptr},
        {"high zero bytes written out", padded, nullptr},
        {"a short value", Bytes{1, 2, 3, 4, 5, 6, 7}, "060203040506"},
        {"longer than the group", Bytes(129, 1), "Error"},
        {"zero", Bytes{0}, "000000000000"},
        {"no public value", Bytes{}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetHolder o(qxset_new(""));
        qxobj_set_str(o.get(), "dhparams_id", "gen1024");
        if (!c.value.empty()) {
            QxSet* v = qxset_new("");
            qxobj_set_hex(v, "value", c.value.data(), static_cast<int>(c.value.size()));
            qxobj_set_member(o.get(), "public", v);
        }
        const char* got = dhkey_object_hash(o.get());
        if (c.value.empty()) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        const std::string mine = got;
        DhKey key(o.get());
        EXPECT_EQ(mine, key.GetHash());
        if (c.hash) EXPECT_EQ(mine, c.hash);
        else EXPECT_EQ(mine, hex(Bytes(fold, fold + 6)));
        // Asked again, and after the value changed in place.
        EXPECT_EQ(std::string(dhkey_object_hash(o.get())), mine);
        const Bytes other{9, 9, 9};
        qxobj_set_hex(qxobj_find_or_add(o.get(), "public", 0), "value", other.data(), 3);
        EXPECT_EQ(std::string(dhkey_object_hash(o.get())), "090909000000");
    }
}

// A kept hash stands only while its group does: the same object asked again
// after its group's name came to mean another group, or none, is folded to
// what the name means now.
TEST(DhKey, HashFollowsTheGroupOfItsName) {
    GroupDatabase db;
    SetHolder o(qxset_new(""));
    qxobj_set_str(o.get(), "dhparams_id", "gen1024");
    const Bytes value(129, 1);  // one byte longer than the 1024-bit group
    QxSet* pub = qxset_new("");
    qxobj_set_hex(pub, "value", value.data(), static_cast<int>(value.size()));
    qxobj_set_member(o.get(), "public", pub);
    auto name_group = [](QxSet* database, const char* pem, bool params) {
        qxobj_set_member(qxobj_find_or_add(database, "dhparams_list", 0), "gen1024",
                         group_object(pem, "gen1024", params));
    };
    SetHolder wider(qxset_new("objects"));
    qxobj_set_member(wider.get(), "dhparams", group_object("dhmodp_a.pem", "modp2048", false));
    qxobj_set_member(wider.get(), "dhparams_list", qxset_new(""));
    name_group(wider.get(), "dhmodp_a.pem", false);
    SetHolder without(qxset_new("objects"));
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* hash;  // null: no hash
    };
    const Step steps[] = {
        {"the 1024-bit group", [] {}, "Error"},
        {"a database naming the 2048-bit group so", [&] { dhgroup_set_database(wider.get()); }, "000000010101"},
        {"changed in place and pushed out of the cache by other groups",
         [&] {
             name_group(wider.get(), "dhgen_params.pem", true);
             QxSet* list = qxobj_find_or_add(wider.get(), "dhparams_list", 0);
             for (const char* other : {"other1", "other2", "other3", "other4", "other5"}) {
                 qxobj_set_member(list, other, group_object("dh512_params.pem", other, true));
                 ASSERT_NE(dhgroup_get(other), nullptr) << other;
             }
         },
         "Error"},
        {"the cache emptied, the name now the 2048-bit group",
         [&] {
             name_group(wider.get(), "dhmodp_a.pem", false);
             dhgroup_cache_free();
         },
         "000000010101"},
        {"a database without the group", [&] { dhgroup_set_database(without.get()); }, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (int ask = 0; ask < 2; ++ask) {
            const char* got = dhkey_object_hash(o.get());
            if (!step.hash) {
                EXPECT_EQ(got, nullptr);
                continue;
            }
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, step.hash);
        }
    }
}

TEST(DhKey, PayloadsAndDamagedObjects) {
    GroupDatabase db;
    SetHolder a(dh_key_object("dhmodp_a.pem", "modp2048", false));
    Bytes pay(300);
    ASSERT_EQ(dhkey_make_payload(a.get(), pay.data(), pay.size()), 256);
    EXPECT_EQ(dhkey_make_payload(a.get(), pay.data(), 255), -1);
    pay.resize(256);
    SetHolder back(dhkey_from_payload(pay.data(), pay.size(), "modp2048"));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(std::string(dhkey_object_hash(back.get())), std::string(dhkey_object_hash(a.get())));

    Bytes longer(257, 1);
    EXPECT_EQ(dhkey_from_payload(longer.data(), longer.size(), "modp2048"), nullptr);
    EXPECT_EQ(dhkey_from_payload(pay.data(), pay.size(), "nogroup"), nullptr);
    EXPECT_EQ(dhkey_from_payload(pay.data(), 0, "modp2048"), nullptr);

    for (const char* text : {"(k :public ( :value (zz)) :dhparams_id (modp2048))", "(k :dhparams_id (modp2048))",
                             "(k :public ( :value (0102)) :dhparams_id (missing))", "(k)"}) {
        SCOPED_TRACE(text);
        SetHolder o(qxset_read_text(text));
        ASSERT_NE(o.get(), nullptr);
        EXPECT_EQ(dhkey_from_object(o.get()), nullptr);
        EXPECT_EQ(dhkey_object_hash(o.get()), nullptr);
        int size = 0;
        EXPECT_EQ(get_shared_key(o.get(), a.get(), "qx", &size), nullptr);
    }
}

TEST(SharedKeyCache, ValuesStayValidAndOrderMatters) {
    GroupDatabase db;
    SetHolder a(dh_key_object("dhgen_a.pem", "gen1024")), b(dh_key_object("dhgen_b.pem", "gen1024"));
    SetHolder c(dh_key_object("dhmodp_a.pem", "modp2048")), d(dh_key_object("dhmodp_b.pem", "modp2048"));
    const Bytes secret = reversed(pki_bytes("dhgen_shared.bin"));
    int method = 0;
    QxSharedKeyRef ab = get_shared_key(a.get(), b.get(), "qx", &method);
    ASSERT_NE(ab, nullptr);
    const session_key* s = ab->session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->k_method, 0);
    EXPECT_EQ(s->klen, 6);
    EXPECT_EQ(s->k_mdmethod, 0);
    EXPECT_EQ(Bytes(s->key, s->key + 6), Bytes(secret.begin(), secret.begin() + 6));
    EXPECT_EQ(get_shared_key(a.get(), b.get(), "qx", &method), ab);  // from the cache

    QxSharedKeyRef ba = get_shared_key(b.get(), a.get(), "qx", &method);
    ASSERT_NE(ba, nullptr);
    EXPECT_NE(ba, ab);
    EXPECT_EQ(std::memcmp(ba->session()->key, s->key, 6), 0);

    // Two more insertions push (a, b) out; the handle held stays good.
    int size = 16;
    QxSharedKeyRef cd = get_shared_key(c.get(), d.get(), "ike", &size);
    QxSharedKeyRef dc = get_shared_key(d.get(), c.get(), "ike", &size);
    ASSERT_TRUE(cd && dc);
    EXPECT_EQ(cd->size(), 16u);
    EXPECT_EQ(Bytes(cd->data(), cd->data() + 16), Bytes(dc->data(), dc->data() + 16));
    EXPECT_EQ(Bytes(s->key, s->key + 6), Bytes(secret.begin(), secret.begin() + 6));
    EXPECT_NE(get_shared_key(a.get(), b.get(), "qx", &method), ab);  // made again

    int no_method = 7;
    EXPECT_EQ(get_shared_key(a.get(), b.get(), "qx", &no_method), nullptr);
}

TEST(SharedKeyCache, SkipLengths) {
    GroupDatabase db;
    SetHolder a(dh_key_object("dhgen_a.pem", "skip1024")), b(dh_key_object("dhgen_b.pem", "skip1024"));
    std::unique_ptr<DhKey> s512(dhkey_generate("skip512", 512));
    ASSERT_NE(s512, nullptr);
    SetHolder c(s512->ToObject());
    qxobj_set_str(c.get(), "date", "1700000000");
    qxobj_set_str(a.get(), "date", "1700000000");
    qxobj_set_str(b.get(), "date", "1700000000");
    struct Case {
        const char* what;
        QxSet* x;
        QxSet* y;
        int size_in, size_out;
        bool ok;
        const char* printed;
    };
    const Case cases[] = {
        {"size from the group", a.get(), b.get(), 0, 128, true, ""},
        {"size given", a.get(), b.get(), 128, 128, true, ""},
        {"wrong size", a.get(), b.get(), 64, 64, false, "get_shared_key: wrong keylen specified\n"},
        {"two lengths", a.get(), c.get(), 0, 0, false, "get_shared_key: incompatible key lengths\n"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        int size = t.size_in;
        testing::internal::CaptureStdout();
        QxSharedKeyRef k = get_shared_key(t.x, t.y, "skip", &size);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), t.printed);
        EXPECT_EQ(k != nullptr, t.ok);
        EXPECT_EQ(size, t.size_out);
        if (k) {
            EXPECT_EQ(Bytes(k->data(), k->data() + 128), reversed(pki_bytes("dhgen_shared.bin")));
        }
    }
}

TEST(SharedKeyCache, ThreadsShareTheCaches) {
    GroupDatabase db;
    SetHolder a(dh_key_object("dhgen_a.pem", "gen1024")), b(dh_key_object("dhgen_b.pem", "gen1024"));
    SetHolder c(dh_key_object("dhmodp_a.pem", "modp2048")), d(dh_key_object("dhmodp_b.pem", "modp2048"));
    const Bytes want = reversed(pki_bytes("dhgen_shared.bin"));
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                int size = 6 + (i + t) % 3;  // several entries compete for two places
                QxSharedKeyRef k = get_shared_key(a.get(), b.get(), "raw", &size);
                int other = 8;
                QxSharedKeyRef k2 = get_shared_key(c.get(), d.get(), "raw", &other);
                if (!k || !k2 || std::memcmp(k->data(), want.data(), k->size()) != 0) ++bad;
                if (i % 10 == 0) dhgroup_cache_free();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}
