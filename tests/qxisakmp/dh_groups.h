// The MODP groups 1 and 2 under the names the key payloads use, installed
// as the groups' database for the length of a test, and a key pair of each
// side with a fixed private value; the values OpenSSL computes for them.
#pragma once

#include <openssl/bn.h>

#include <memory>

#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"
#include "tests/qxisakmp/ike_fixture.h"

class IkeGroups {
public:
    using BnPtr = std::unique_ptr<BIGNUM, QxBnFree>;

    IkeGroups() {
        db_ = qxset_new("objects");
        QxSet_ref(db_);
        QxSet* list = qxset_new("");
        groups_[0] = {"isakmp", BnPtr(BN_get_rfc2409_prime_768(nullptr))};
        groups_[1] = {"isakmp1024", BnPtr(BN_get_rfc2409_prime_1024(nullptr))};
        two_.reset(BN_new());
        BN_set_word(two_.get(), 2);
        for (Group& g : groups_) {
            QxSet* obj = qxset_new(g.name);
            put_le_hex(obj, "mod", bn_be(g.p.get()));
            put_le_hex(obj, "root", bn_be(two_.get()));
            qxobj_set_member(list, g.name, obj);
        }
        qxobj_set_member(db_, "dhparams_list", list);
        dhgroup_set_database(db_);
        shared_key_cache_free();
    }
    ~IkeGroups() {
        for (Side& s : sides_)
            if (s.obj) QxSet_unref(s.obj);
        shared_key_cache_free();
        dhgroup_set_database(nullptr);
        QxSet_unref(db_);
    }
    IkeGroups(const IkeGroups&) = delete;
    IkeGroups& operator=(const IkeGroups&) = delete;

    // Key pairs of group 1 or 2: side 0 (private 0x11...) and side 1
    // (seed...). Fills gxy, gi and gr.
    void make_keys(int group, uint8_t seed = 0x22) {
        const Group& g = groups_[group - 1];
        BN_CTX* ctx = BN_CTX_new();
        for (int i = 0; i < 2; ++i) {
            Side& s = sides_[i];
            if (s.obj) QxSet_unref(s.obj);
            const Bytes priv(20, i == 0 ? 0x11 : seed);
            s.x.reset(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
            s.y.reset(BN_new());
            BN_mod_exp(s.y.get(), two_.get(), s.x.get(), g.p.get(), ctx);
            s.obj = qxset_new("");
            QxSet_ref(s.obj);
            put_le_hex(s.obj, "private", priv);
            put_le_hex(s.obj, "public", bn_be(s.y.get()));
            qxobj_set_str(s.obj, "dhparams_id", g.name);
        }
        BnPtr z(BN_new());
        BN_mod_exp(z.get(), sides_[1].y.get(), sides_[0].x.get(), g.p.get(), ctx);
        BN_CTX_free(ctx);
        const int len = group == 1 ? 96 : 128;
        gxy = fixed(z.get(), len);
        gi = fixed(sides_[0].y.get(), len);
        gr = fixed(sides_[1].y.get(), len);
    }
    const QxSet* key(int side) const { return sides_[side].obj; }

    Bytes gxy, gi, gr;

private:
    static Bytes fixed(const BIGNUM* n, int len) {
        Bytes b(static_cast<size_t>(len));
        BN_bn2binpad(n, b.data(), len);
        return b;
    }
    struct Group {
        const char* name;
        BnPtr p;
    };
    struct Side {
        BnPtr x, y;
        QxSet* obj = nullptr;
    };
    QxSet* db_;
    BnPtr two_;
    Group groups_[2];
    Side sides_[2];
};
