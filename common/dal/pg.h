// PostgreSQL on libpq: a connection pool whose statements honour a Context,
// value conversions for parameters and columns, and the shared errors.
//
// One header for the whole layer; its parts are, by concern:
//   pg_errors.h  the sentinel errors and the predicates for a failure's cause
//   pg_values.h  parameters, column readers and results
//   pg_dbtx.h    what the statement set runs on (DBTX)
//   pg_pool.h    the pool and its transactions (pg_pool.cc, pg_tx.cc); one
//                connection's handshake and statements are pg_conn.cc's
#pragma once

#include "common/dal/pg_dbtx.h"
#include "common/dal/pg_errors.h"
#include "common/dal/pg_pool.h"
#include "common/dal/pg_values.h"
