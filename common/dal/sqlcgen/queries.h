// The fixed statements of the service and the statement set that runs them.
// Each store's statements, rows and operations are in a file of their own;
// `Queries` gives them all over one DBTX.
#pragma once

#include "common/dal/pg.h"
#include "common/dal/sqlcgen/accounts.h"
#include "common/dal/sqlcgen/answers.h"
#include "common/dal/sqlcgen/charges.h"
#include "common/dal/sqlcgen/maintenance.h"
#include "common/dal/sqlcgen/offsets.h"
#include "common/dal/sqlcgen/pending.h"
#include "common/dal/sqlcgen/questions.h"
#include "common/dal/sqlcgen/quizzes.h"
#include "common/dal/sqlcgen/requeues.h"
#include "common/dal/sqlcgen/schema.h"
#include "common/dal/sqlcgen/set_aside.h"
#include "common/dal/sqlcgen/statement.h"

namespace sqlcgen {

// Every fixed statement, for checks over the whole set.
inline constexpr Statement kAllStatements[] = {
    kGetAccountAndPrivilegesByUserID, kGetAccountWithPrivileges, kInsertPrivilege, kUpdatePrivilege, kExtendPrivilege,
    kUpdatePrivilegeAmount,     kDeletePrivilegeByID,      kGetExpiredDayPrivilege, kGetExpiredCountPrivilege,
    kGetLeadTarget,             kGetQuizById,              kGetQuizConfig,          kGetAllAnswersByQuizID,
    kGetQuestionTitle,          kInsertQuestion, kInsertQuestions,           kWorkerStatProcess,      kWorkerTimeoutProcess,
    kGetQuizWithConfig,
    kGetAllAnswersWithTitles,   kGetLead, kDeleteExpiredDayPrivilege, kDeleteExpiredCountPrivilege, kLockPrivilegesOfAccount,
    kCreateConsumerOffsets,     kConsumerOffsetsExists,    kClaimRecordOffset,      kGetConsumerOffsets,
    kCreateLeadCharges,         kCreateLeadChargesIndex,   kLeadChargesExists,      kChargeLead,
    kRefundLead,                kPurgeLeadCharges,         kMissingIndexes,         kLockAccountOfCharge,
    kLockAccount,               kLockAccountOfUser,        kLockAccountOfPrivilege,   kStartConsumerOffset,    kMoveConsumerOffset,
    kCreateParkedRequeues,      kParkedRequeuesExists,     kRecordRequeue,          kPendingRequeues,
    kAdvanceRequeue,            kFinishRequeue,            kAddParkedRequeuesRunID, kOwnColumnExists,
    kRequeueBacklog,            kAddConsumerOffsetsMarks,
    kCreatePendingPurchases,    kPendingPurchasesExists,   kStorePendingPurchase,   kReadyPendingPurchases,
    kTakePendingPurchase,       kPendingPurchaseStats,
    kCreateSetAsideTasks,       kSetAsideTasksExists,      kRecordTaskFailure,      kSetAsideTask,
    kForgetTaskFailures,        kListSetAsideTasks,        kTakeSetAsideTask,       kSetAsideTaskFailedAgain,
};

// The statement set over one DBTX (the pool or a transaction).
class Queries : public AccountQueries,
                public LeadChargeQueries,
                public QuizQueries,
                public AnswerQueries,
                public QuestionQueries,
                public ConsumerOffsetQueries,
                public SchemaQueries,
                public RequeueQueries,
                public SetAsideTaskQueries,
                public PendingPurchaseQueries,
                public MaintenanceQueries {
 public:
  // Each statement set is handed the same DBTX, so every statement run through this object goes to
  // one pool or one transaction. The question, quiz and requeue sets keep only its address, so the
  // DBTX must outlive this object and any copy of it. A Queries built over a transaction runs all
  // its statements inside that transaction.
  explicit Queries(dal::DBTX& db)
      : AccountQueries(db),
        LeadChargeQueries(db),
        QuizQueries(db),
        AnswerQueries(db),
        QuestionQueries(db),
        ConsumerOffsetQueries(db),
        SchemaQueries(db),
        RequeueQueries(db),
        SetAsideTaskQueries(db),
        PendingPurchaseQueries(db),
        MaintenanceQueries(db) {}
};

// Builds the set by value. The shown sets copy only the DBTX pointer, so every copy of the result
// runs on the same pool or transaction as the original. Nothing here opens, owns or closes that
// DBTX.
inline Queries New(dal::DBTX& db) { return Queries(db); }

}  // namespace sqlcgen
