// Every diagnostic line the service prints on standard output, by event: the
// text that opens the line. Operators and tests match these texts, so they
// stay exactly as they are; a new line gets its event here.
//
//   base::Print(base::diag::kTariffValidated, err, user);  // "KONSUMER2 <err> <user>"
//
// The parts after the opening text follow it separated by blanks (Print). The
// lines of an error a worker reports (frame::Reporter) open with texts of
// this table too.
#pragma once

#include <string_view>

#include "base/diag.h"

namespace base {

struct DiagEvent {
  std::string_view text;
};

namespace diag {

// Start-up.
inline constexpr DiagEvent kRewritingInit{"INIT GGC WORKER"};  // the rewriting topic

// Tariff consumer: its decoding, its polls and its purchases.
inline constexpr DiagEvent kTariffDecoded{"IVM"};                   // decode error, the raw message
inline constexpr DiagEvent kTariffPrivilege{"IVM1"};                // service key, the privilege
inline constexpr DiagEvent kTariffWait{"KONSUMER"};                 // the wait before a poll
inline constexpr DiagEvent kTariffPolled{"KONSUMER1"};              // the poll's result, the service key
inline constexpr DiagEvent kTariffRetry{"KONSUMER RETRY partition"};  // partition, "offset", offset
inline constexpr DiagEvent kTariffStopped{"Kafka worker terminated"};
inline constexpr DiagEvent kTariffValidated{"KONSUMER2"};           // validation error, user
inline constexpr DiagEvent kTariffAccount{"KONSUMEROOO"};           // user, account, error, privileges
inline constexpr DiagEvent kTariffAlreadyApplied{"KONSUMER ALREADY APPLIED partition"};
inline constexpr DiagEvent kTariffPending{"KONSUMER PENDING user"};
inline constexpr DiagEvent kTariffGranted{"KONSUMERl"};             // privileges, privilege id, name
inline constexpr DiagEvent kTariffStoreFailed{"KONSUMER STORE failed:"};
inline constexpr DiagEvent kTariffRewindFailed{"KONSUMER RETRY failed:"};
inline constexpr DiagEvent kTariffCloseFailed{"Kafka close failed:"};
inline constexpr DiagEvent kTariffInvalid{"Error validating Kafka message"};
inline constexpr DiagEvent kTariffFailed{"Error processing valid message"};
// Purchases kept for their buyer's account.
inline constexpr DiagEvent kPendingFailed{"KONSUMER PENDING failed user"};
inline constexpr DiagEvent kPendingApplied{"KONSUMER PENDING APPLIED user"};
// The move of parked leads back.
inline constexpr DiagEvent kRequeueReset{"RESET STALE"};
inline constexpr DiagEvent kRequeueWalkRestarted{"RESET STALE walk restarted: the Redis server changed (run id"};

// Expiry worker.
inline constexpr DiagEvent kExpiryStopped{"Check worker terminated"};

// Lead and respondent workers.
inline constexpr DiagEvent kQueueFault{"recovering from panic or error setting redis value"};
inline constexpr DiagEvent kLeadSent{"PMC"};           // the send's error
inline constexpr DiagEvent kLeadPrivilege{"NOTIFIC"};  // privilege id, amount, expired
inline constexpr DiagEvent kReminderSent{"PMC1"};      // the send's error
inline constexpr DiagEvent kReminderData{"PRTC"};
inline constexpr DiagEvent kRespondentCopy{"ATATATA"};  // titles, answers
inline constexpr DiagEvent kRedisWriteFailed{"Error setting redis value"};
inline constexpr DiagEvent kLeadGateFailed{"Error process answer with privileges"};
inline constexpr DiagEvent kReminderFailed{"Error sending tasks reminder email"};
inline constexpr DiagEvent kLeadSendFailed{"Error sending lead through"};  // the sender's name

// Stores.
inline constexpr DiagEvent kQuestionList{"QUESTIONS"};
inline constexpr DiagEvent kSessionAnswer{"GALL"};
inline constexpr DiagEvent kAnswerLinkFailed{"GetAnswerURL dal answer minio answer"};

// GigaChat client and the rewriting consumer.
inline constexpr DiagEvent kTokenExpiry{"GGCTOKENEXP"};
inline constexpr DiagEvent kTokenChecked{"GGCHATtoken"};
inline constexpr DiagEvent kRewritingPolled{"FETCHED GGC"};
inline constexpr DiagEvent kRewritingBatch{"GGC CONS"};
inline constexpr DiagEvent kRewritingStopped{"GCC DONE"};
inline constexpr DiagEvent kRewritingTask{"GGC MES"};
inline constexpr DiagEvent kRewritingAlreadyApplied{"GGC ALREADY APPLIED partition"};
inline constexpr DiagEvent kRewritingSetAside{"GGC SET ASIDE partition"};
inline constexpr DiagEvent kRewritingReply{"GGC ANS"};
inline constexpr DiagEvent kRewritingConsumer{"GGC NEW"};
inline constexpr DiagEvent kRewritingConsumerFailed{"GCCER"};

}  // namespace diag

// The line of `event`: its text, then `parts`, separated by blanks, written
// whole (PrintLine).
template <class... Args>
void Print(const DiagEvent& event, const Args&... parts) {
  PrintLine(event.text, parts...);
}

}  // namespace base
