// The stored database texts survive the binary form unchanged, alone and as
// the scope of a message that names their objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/qxset/qxsetbin.h"
#include "settext_helpers.h"

namespace {

TEST(QxSetBinCorpus, DatabaseFilesRoundTrip) {
    for (const char* file : {"objects.C", "userc.C"}) {
        const std::string text = read_data_file(file);
        ASSERT_FALSE(text.empty()) << file;
        SetHolder db(qxset_read_text(text.c_str()));
        ASSERT_NE(db.get(), nullptr) << file;
        size_t n = 0;
        uint8_t* buf = EncodeQxSet(db.get(), &n, 0, nullptr);
        ASSERT_NE(buf, nullptr) << file;
        SetHolder back(DecodeQxSet(buf, n, nullptr));
        std::free(buf);
        ASSERT_NE(back.get(), nullptr) << file;
        EXPECT_EQ(text_of(back.get()), text_of(db.get())) << file;
    }
}

TEST(QxSetBinCorpus, MessagesNameTheReceiversObjects) {
    SetHolder db(qxset_read_text(read_data_file("objects.C").c_str()));
    ASSERT_NE(db.get(), nullptr);
    QxSet* netobj = db->find_member(QxAtom("netobj"));
    ASSERT_NE(netobj, nullptr);
    SetHolder msg(new QxSet(QxAtom("request")));
    for (QxSetIter it(netobj, QxAtom::empty_atom()); QxSet* obj = it.next();) msg->add_member(QxAtom("obj"), obj);
    size_t n = 0;
    uint8_t* buf = EncodeQxSet(msg.get(), &n, 0, db.get());
    ASSERT_NE(buf, nullptr);
    SetHolder back(DecodeQxSet(buf, n, db.get()));
    std::free(buf);
    ASSERT_NE(back.get(), nullptr);
    ASSERT_EQ(back->member_count(), msg->member_count());
    for (int i = 0; i < msg->member_count(); ++i) EXPECT_EQ(back->member_at(i), msg->member_at(i));
}

}  // namespace
