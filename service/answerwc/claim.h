// Claiming the entries of one SCAN page. GETDEL takes a value and deletes its
// key in one step, so of the scans that see a key (of this or another instance
// of the service) exactly one gets its entry.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/redis.h"
#include "service/answerwc/queue.h"

namespace answerwc {

// Keys per GETDEL pipeline for `lanes` lanes: enough to keep every lane busy
// while the next ones are fetched, few enough that a stop has little to put back.
size_t ClaimBatch(size_t lanes);

// Takes the entries under `keys`, `batch` keys per GETDEL pipeline, and sorts
// out each reply in key order:
//  - a value is handed to `take`;
//  - a key that is gone (taken by someone else meanwhile) is skipped;
//  - a key that holds no text value (WRONGTYPE) is reported with `message` and
//    deleted, under kWriteBackTimeout: no later scan could take it either;
//  - any other error reply is reported with `message`;
//  - a failed connection is reported once with `message`, naming the keys
//    whose reply never came (the server may have taken them all the same), so
//    that none goes missing unnoticed; nothing is said when the pipeline failed
//    because `ctx` was done before it went out. The rest of that pipeline's
//    replies are still sorted out, and no further pipeline is sent.
// Reports go out in key order, between the entries handed to `take`. No
// pipeline is sent once `ctx` is done.
//
// Returns false when the connection failed (the rest of the keys waits for the
// next scan), true otherwise.
bool ClaimPage(const base::Context& ctx, base::Redis& redis, frame::Reporter& reporter,
               std::string_view message, const std::vector<std::string>& keys, size_t batch,
               const std::function<void(Entry e)>& take);

}  // namespace answerwc
