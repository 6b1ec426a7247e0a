-- Stand-in for the product's schema (other services own and migrate the real
-- one): the tables and columns the worker's statements rely on.

CREATE TYPE quiz_status AS ENUM ('draft', 'template', 'stop', 'start', 'timeout', 'offlimit');
CREATE TYPE question_type AS ENUM (
    'variant', 'images', 'varimg', 'emoji', 'text', 'select', 'date', 'number', 'file', 'page', 'rating', 'result');
CREATE TYPE leadtarget_type AS ENUM ('mail', 'telegram', 'whatsapp');

CREATE TABLE account (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id    TEXT NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted    BOOLEAN NOT NULL DEFAULT false
);

CREATE TABLE privileges (
    id             SERIAL PRIMARY KEY,
    privilegeid    TEXT NOT NULL,
    account_id     UUID NOT NULL REFERENCES account (id),
    privilege_name TEXT NOT NULL,
    amount         INTEGER NOT NULL,
    created_at     TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE quiz (
    id                   BIGSERIAL PRIMARY KEY,
    qid                  UUID DEFAULT gen_random_uuid(),
    accountid            TEXT NOT NULL,
    deleted              BOOLEAN DEFAULT false,
    archived             BOOLEAN DEFAULT false,
    fingerprinting       BOOLEAN DEFAULT false,
    repeatable           BOOLEAN DEFAULT false,
    note_prevented       BOOLEAN DEFAULT false,
    mail_notifications   BOOLEAN DEFAULT false,
    unique_answers       BOOLEAN DEFAULT false,
    super                BOOLEAN DEFAULT false,
    group_id             BIGINT DEFAULT 0,
    name                 TEXT DEFAULT '',
    description          TEXT DEFAULT '',
    config               TEXT DEFAULT '{}',
    status               quiz_status NOT NULL DEFAULT 'draft',
    limit_answers        INTEGER DEFAULT 0,
    due_to               INTEGER DEFAULT 0,
    time_of_passing      INTEGER DEFAULT 0,
    pausable             BOOLEAN DEFAULT false,
    version              SMALLINT DEFAULT 0,
    version_comment      TEXT DEFAULT '',
    parent_ids           INTEGER[],
    created_at           TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at           TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    questions_count      INTEGER DEFAULT 0,
    answers_count        INTEGER DEFAULT 0,
    average_time_passing INTEGER DEFAULT 0,
    sessions_count       INTEGER DEFAULT 0,
    gigachat             BOOLEAN NOT NULL DEFAULT false
);

CREATE TABLE question (
    id           BIGSERIAL PRIMARY KEY,
    quiz_id      BIGINT NOT NULL,
    title        TEXT DEFAULT '',
    description  TEXT DEFAULT '',
    questiontype question_type NOT NULL DEFAULT 'text',
    required     BOOLEAN DEFAULT false,
    deleted      BOOLEAN DEFAULT false,
    page         SMALLINT DEFAULT 0,
    content      TEXT DEFAULT '',
    version      INTEGER DEFAULT 0,
    parent_ids   INTEGER[],
    created_at   TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at   TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    session      TEXT DEFAULT '',
    auditory     BIGINT DEFAULT 0
);

CREATE TABLE answer (
    id          BIGSERIAL PRIMARY KEY,
    content     TEXT DEFAULT '',
    quiz_id     BIGINT NOT NULL,
    question_id BIGINT NOT NULL,
    fingerprint TEXT DEFAULT '',
    session     TEXT DEFAULT '',
    created_at  TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    result      BOOLEAN DEFAULT false,
    new         BOOLEAN DEFAULT true,
    deleted     BOOLEAN DEFAULT false,
    email       TEXT DEFAULT '',
    device_type TEXT DEFAULT '',
    device      TEXT DEFAULT '',
    os          TEXT DEFAULT '',
    browser     TEXT DEFAULT '',
    ip          TEXT DEFAULT '',
    start       BOOLEAN DEFAULT false,
    utm         JSONB DEFAULT '{}',
    version     INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE leadtarget (
    id         BIGSERIAL PRIMARY KEY,
    accountid  TEXT NOT NULL,
    type       leadtarget_type NOT NULL,
    quizid     INTEGER NOT NULL DEFAULT 0,
    target     TEXT NOT NULL,
    invitelink TEXT NOT NULL DEFAULT '',
    deleted    BOOLEAN NOT NULL DEFAULT false,
    createdat  TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- The indexes the product's schema has for the statements of this service
-- (the service warns at start about each one missing).
CREATE INDEX answer_session ON answer (session);
CREATE INDEX account_user_id ON account (user_id);
CREATE INDEX privileges_account_id ON privileges (account_id);
CREATE INDEX privileges_privilegeid ON privileges (privilegeid);
CREATE INDEX leadtarget_accountid_quizid ON leadtarget (accountid, quizid);
CREATE INDEX question_quiz_id ON question (quiz_id);
