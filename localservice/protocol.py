"""The texts and values of the control and relay protocols (docs/protocol.md, one table)."""

import re

# Dial headers
API_KEY_HEADER = "Authorization"
API_KEY_SCHEME = "Bearer "
ROLE_HEADER = "X-Velmoran-Role"
VERSION_HEADER = "X-Velmoran-Version"
PLACEHOLDER = "unknown"

# Roles
ROLE_TRAINER = "trainer"
ROLE_SIMULATOR = "simulator"
ROLE_RUNNER = "runner"
ROLE_WORKER = "worker"
HANDSHAKE_ROLES = frozenset({ROLE_TRAINER, ROLE_SIMULATOR})
RELAY_ROLES = frozenset({ROLE_RUNNER, ROLE_WORKER})
ROLE_PATTERN = re.compile(r"[A-Za-z][A-Za-z0-9_.-]{0,31}")

# Control frame
TYPE = "type"
DATA = "data"
MESSAGE = "message"
LEVEL = "level"
CATEGORY = "category"

# Control kinds
HELLO = "hello"
ACCEPTED = "accepted"
REDIRECT = "redirect"
DENIED = "denied"
REGISTER = "register"
ASSIGN = "assign"
NOTICE_ACK = "notice_ack"
REPORT = "report"
VARIABLE_UPDATE = "variable_update"
VARIABLES = "variables"
HEARTBEAT = "heartbeat"
LOG = "log"
SESSION_REQUEST = "session_request"
SESSION = "session"
INVITE = "invite"
INVITE_ACK = "invite_ack"

# Fields
ENDPOINT = "endpoint"
REASON = "reason"
MAX_WORKERS = "max_workers"
MAX_ENV_RUNNERS = "max_env_runners"
TRAINER_ID = "trainer_id"
TRAINER_LIMIT = "trainer_limit"
LIMIT = "limit"
SIMULATOR_ID = "simulator_id"
SIMULATOR_LIMIT = "simulator_limit"
RUNNER_LIMIT = "runner_limit"
SESSION_ID = "session_id"
RUNNER_INDEX = "runner_index"
REGISTRATION_ID = "registration_id"
RUNNER_ID = "runner_id"
ASSIGNED = "assigned"
NUM_ENV_RUNNERS = "num_env_runners"
FRAMEWORK = "framework"
SESSION_CONFIG = "session_config"
RUNNER_COUNT = "runner_count"
ACTIVE_RUNNERS = "active_runners"
UPDATES = "updates"
REMAINING = "remaining"
NOTE = "note"
LABEL = "label"
VALUE = "value"
UNIT = "unit"
EXTRA = "extra"
API_KEY_ENTRY = "api_key"
REQUEST_ID = "request_id"
ERROR = "error"

# Why a session request got no session
SESSION_REFUSED = "refused"
SESSION_EXPIRED = "expired"
# What kept an expired session from opening
CAUSE = "cause"
CAUSE_NO_SIMULATOR = "no_simulator"
CAUSE_NO_ROOM = "no_room"

# Relay frames
SEP_TEXT = "|"
SEP_BIN = b"|"
SPLIT_LIMIT = 4
DEFAULT_KIND = "message"  # of a message without a slice header
NOTICE_CODE_MEMBER = "code"
NOTICE_CODE = 4100
NOTICE_UNDELIVERABLE = "undeliverable"
NOTICE_WORKER_GONE = "worker_gone"
NOTICE_RUNNER_GONE = "runner_gone"
NOTICE_RUNNER_BACK = "runner_back"
MAX_MESSAGE_CHARS = 256 * 1024 * 1024
MAX_FRAME_BYTES = 16 * 1024 * 1024

# Close codes
CLOSE_NORMAL = 1000
CLOSE_POLICY = 1008
CLOSE_REPLACED = 1000
