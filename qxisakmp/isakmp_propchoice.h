// Choosing a received proposal against a catalogue of supported transforms.
// The phase numbers are those of the negotiation (1 main mode, 2 quick mode,
// 3 aggressive mode).
#pragma once

#include "qxisakmp/isakmp_types.h"

// 1 equal, -1 same type but another value, 0 different types or forms that
// cannot be compared.
int attrsMatch(const IsakmpValue& a, const IsakmpValue& b);
// The attributes right after a life type of seconds and of kilobytes (null
// when absent). 0, or -1 when a life type is the last attribute.
int getTransfromDuration(const IsakmpTransform* t, const IsakmpValue** seconds, const IsakmpValue** kbytes,
                         int phase);
// 1 when the received transform matches the catalogue transform.
int TransMatchFailure(const IsakmpTransform* received, int prop_number, const char* prop_name, int trans_number,
                      const IsakmpTransform* catalogue, int phase, uint8_t protocol, QxIkeNegCxt* cxt,
                      int group_check, int exact_id, int duration_check);
// 1 when every protocol the received proposal carries matches; the matched
// transforms' indexes (ESP, AH, ISAKMP; -1 none) into index.
int matchProposal(const IsakmpProposal* received, int number, const IsakmpProposal* catalogue, int index[3],
                  int phase, QxIkeNegCxt* cxt, int group_check, int exact_id, int duration_check);
// The first catalogue proposal, in order, that a received one matches: the
// result holds one transform per matched protocol. 0, or -1.
int chooseProposalFromList(const IsakmpProposalList* catalogue, const IsakmpProposalList* received,
                           IsakmpProposal* result, int phase, QxIkeNegCxt* cxt, int fresh_spi, int group_check,
                           int exact_id, int duration_check);
// The catalogue used when none is given (null until set).
void qxisakmp_set_catalogue(const IsakmpProposalList* catalogue);
