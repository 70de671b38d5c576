// SA, Proposal and Transform payloads, SA attributes and the checks of what
// the system supports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxisakmp/isakmp_types.h"

int createSAPayload(uint8_t* buf, int phase, QxIkeNegCxt* cxt, const IsakmpProposalList& list,
                    int initiator, uint8_t next);
int createPropPayload(uint8_t* buf, int phase, QxIkeNegCxt* cxt, uint8_t protocol, uint8_t number,
                      const IsakmpProtoProposal& slot, int initiator, uint8_t next);
int createTransPayload(uint8_t* buf, int phase, QxIkeNegCxt* cxt, uint8_t id, uint8_t number,
                       const IsakmpValue* attrs, uint32_t count, uint8_t protocol, int dont_apply,
                       uint8_t next);
// Bytes written, or -1 for a variable attribute longer than the record holds.
int createIsakmpValue(uint8_t* buf, const IsakmpValue& value, int phase);

int processSAPayload(const uint8_t* payload, int left, int phase, QxIkeNegCxt* cxt,
                     IsakmpProposalList* list, int initiator, int group_store, int* notify);
int processPropPayload(const uint8_t* payload, int left, int phase, QxIkeNegCxt* cxt,
                       IsakmpProposal* proposal, int initiator, int* number, int* next,
                       int group_store, int* ignore, int* notify);
int processTransPayload(const uint8_t* payload, int left, int phase, QxIkeNegCxt* cxt,
                        IsakmpTransform* trans, uint8_t protocol, int initiator, int* next,
                        int group_store, int* notify);
int processIsakmpValue(const uint8_t* attr, int left, IsakmpValue* value, int phase);

// A basic value, or the first (up to 4) bytes of a variable one.
uint32_t isakmp_attr_number(const IsakmpValue& value);

// 0 accepted, 1 refused (the reason, cut to 45 characters and a line feed,
// into error when given).
int parseAttrValuePair(const IsakmpValue& value, int phase, QxIkeNegCxt* cxt, uint8_t protocol,
                       int group_store, int apply, int* skip, char* error);
