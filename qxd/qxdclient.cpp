#include "qxd/qxdclient.h"

#include <arpa/inet.h>

#include <array>

#include "lib/qxu/qxclient.h"
#include "qxd/qxargs.h"
#include "qxd/qxconnect.h"
#include "qxd/qxperms.h"

namespace {

// The services as the client's commands, numbered by their full words.
const std::array<qxclient_command, 33> kCommands = {{
    {static_cast<int>(0xd8306402), "stat"},   {static_cast<int>(0xe2414304), "tab_stat"},
    {0x2106405, "get_tab_name"},              {0x8a407, "get_logdom"},
    {0x10640c, "unload"},                     {0x9020e, "bload"},
    {0xf, "bloadme"},                         {0x11, "dbs"},
    {0x2468509, "db_download"},               {0x246c531, "db_download"},
    {0x399060b, "fetch"},                     {0x190640a, "load"},
    {0x240d, "refresh"},                      {0x2412, "fetch_start"},
    {0x90510, "logswitch"},                   {0x20, "getkey"},
    {0x2590521, "gettopo"},                   {0x2590524, "gettopossl"},
    {0x33, "certreq"},                        {0x2290222, "rop"},
    {0x30, "sync"},                           {0x8a434, "getver"},
    {0x32, "qxn1_kelda"},                     {0x38, "ssl_kelda"},
    {0x3a, "ssl_clear_kelda"},                {static_cast<int>(0xf0306435), "getifs"},
    {0x90336, "init_actlog"},                 {0x7f, "qxdtunnel"},
    {0x27, "rconfig"},                        {0x26, "commit"},
    {0x37, "testike"},                        {static_cast<int>(0xf4306440), "hastat"},
    {0x41, "del_ipsec_sas"},
}};

const qxclient_command* command_by_number(int number) {
    for (const qxclient_command& c : kCommands)
        if ((c.number & 0xff) == (number & 0xff)) return &c;
    return nullptr;
}

const char* refine(const char* command, const char* type, QxPeer* peer) {
    uint32_t addr = peer && !peer->addrs.empty() ? peer->addrs[0] : 0;
    return auth_method(command, type, addr);
}

qxclient_protocol kProtocol = {
    command_by_number,
    nullptr,  // the methods' handlers come with the authentication exchanges
    nullptr,  // and the user's settings with the engine
    refine,
    exchange_names,
    0,
};

}  // namespace

const qxclient_protocol* qxd_client_protocol() { return &kProtocol; }
void qxd_client_init() { qxclient_set_protocol(&kProtocol); }
void qxd_client_set_auth_handlers(qxasync_handler (*fn)(const char* method)) { kProtocol.auth_handler = fn; }
