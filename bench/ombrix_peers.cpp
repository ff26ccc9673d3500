// ombrix-peers: the figures Ombrix is held against, measured with the same harness and printed in
// the same table as ombrix-bench.
//   socket  the bare exchange: a Unix-domain stream socket, a 28-byte request and an 8-byte reply,
//           served by a thread per connection in a process of its own; with --poll both sides
//           poll before they block, as Ombrix's pipe reads do
//   save    the bare durable replacement of a file: write the image, flush its data, rename the old
//           file to a backup, rename the new one into place, delete the backup, flush the directory
//   redis   GET and SET against a running redis-server on a Unix socket, through hiredis, the
//           client library Redis users use from C
//   sqlite  a point SELECT and a single-row upsert on a WAL database with synchronous=FULL
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_harness.h"
#include "bench/floors.h"

namespace {

// Operations is how many operation indices a mode may pass to Rec.Record: 1 for socket and save,
// which record only index 0, and 2 for redis and sqlite, where --op picks index 0 or 1.
RunOptions CommonOptions(const Arguments& Args, int Operations) {
  RunOptions O;
  O.Clients = static_cast<int>(Args.Number("clients", 1));
  O.WarmupSeconds = Args.Number("warmup", 1);
  O.Seconds = Args.Number("seconds", 5);
  O.OperationCount = Operations;
  return O;
}

// Turns a finished run into the exit status: 1 with the reason on standard error and no table, or
// 0 after the table. Names runs parallel to R.Operations, so Names[i] must label the operation
// recorded under index i and the list must not be the longer one.
int Report(const RunResults& R, const std::vector<std::string>& Names, int Clients,
           const std::string& Profile) {
  if (!R.Ok) {
    fprintf(stderr, "ombrix-peers: %s\n", R.Error.c_str());
    return 1;
  }
  PrintTableHeader();
  for (size_t i = 0; i < Names.size(); i++) {
    // Redis and sqlite runs pass two names but record under one index, so the operation that was
    // not chosen has a count of 0 and gets no row.
    if (R.Operations[i].Count > 0) PrintTableRow(Names[i], Clients, Profile, R.Operations[i]);
  }
  return 0;
}

// --- the socket floor ------------------------------------------------------------------------

int RunSocketFloor(const Arguments& Args) {
  FloorServer Server;
  const bool Poll = Args.Has("poll");
  std::string Error = StartFloorServer(&Server, Poll);
  // The comma drops fprintf's result and returns the 1 after it; the other one-line failures here
  // use the same form.
  if (!Error.empty()) return fprintf(stderr, "ombrix-peers: %s\n", Error.c_str()), 1;
  RunOptions Options = CommonOptions(Args, 1);
  RunResults R = RunClients(Options, [&](int, Recorder& Rec, const ClientHooks& Hooks) {
    int Fd = ConnectUnix(Server.Path);
    if (Fd < 0) return Rec.Fail(Errno("connect to the floor server")), 1;
    Hooks.Ready();
    while (Rec.Running()) {
      uint64_t T0 = NowNanos();
      // Poll has to be the flag the server was started with, so that both ends wait in the same
      // way. Connecting lies outside the timed span, which covers the exchange alone.
      if (!FloorExchange(Fd, Poll)) return Rec.Fail("the floor server dropped the connection"), 1;
      Rec.Record(0, NowNanos() - T0);
    }
    Hooks.Hold();
    close(Fd);
    return 0;
  });
  // The server must outlive the clients, so it is stopped only once RunClients has returned.
  StopFloorServer(&Server);
  return Report(R, {Poll ? "socket-poll" : "socket"}, Options.Clients, "");
}

// --- the save floor --------------------------------------------------------------------------

int RunSaveFloor(const Arguments& Args) {
  std::string Dir = Args.Get("dir", "");
  int64_t Size = ParseSize(Args.Get("size", "64K"), true);
  // A size of 0 passes and gives an empty image; only a negative one is refused.
  if (Dir.empty() || Size < 0) {
    fprintf(stderr, "ombrix-peers save: needs --dir DIR and --size BYTES\n");
    return 2;
  }
  RunOptions Options = CommonOptions(Args, 1);
  RunResults R = RunClients(Options, [&](int Client, Recorder& Rec, const ClientHooks& Hooks) {
    // The client number in the name gives each client a file of its own, so parallel clients do
    // not rename each other's files.
    FloorFile File = FloorFileIn(Dir, "FLOOR" + std::to_string(Client));
    std::vector<char> Image(static_cast<size_t>(Size), 'x');
    std::string Error = CreateFloorFile(File, Image);
    if (!Error.empty()) return Rec.Fail(Error), 1;
    Hooks.Ready();
    uint64_t Round = 0;
    while (Rec.Running()) {
      // Flips the low bit of one byte per round, so each save differs from the one before. With a
      // 4-byte image, rounds 0 to 3 turn bytes 0 to 3 from x to y, and round 4 turns byte 0 back.
      // The test for an empty image also keeps the remainder from dividing by zero.
      if (!Image.empty()) Image[Round++ % Image.size()] ^= 1;
      uint64_t T0 = NowNanos();
      Error = SaveOnce(File, Image);
      if (!Error.empty()) return Rec.Fail(Error), 1;
      Rec.Record(0, NowNanos() - T0);
    }
    Hooks.Hold();
    unlink(File.Name.c_str());
    return 0;
  });
  return Report(R, {"save"}, Options.Clients, Args.Get("label", Args.Get("size", "")));
}

// --- Redis -----------------------------------------------------------------------------------

// A reply of hiredis, freed when it goes.
struct RedisReply {
  redisReply* R;
  // Takes ownership of Reply. The parameter is void* because redisCommand and redisGetReply both
  // hand replies over untyped; null stands for no reply at all.
  explicit RedisReply(void* Reply) : R(static_cast<redisReply*>(Reply)) {}
  ~RedisReply() {
    if (R != nullptr) freeReplyObject(R);
  }
  // A copy would free the same reply twice.
  RedisReply(const RedisReply&) = delete;
  RedisReply& operator=(const RedisReply&) = delete;
  // False both when no reply came and when the server answered with an error. A nil reply, as GET
  // gives for an absent key, counts as success.
  bool Ok() const { return R != nullptr && R->type != REDIS_REPLY_ERROR; }
};

// A connection of hiredis to the Unix socket Path, or null (with the reason on standard error).
redisContext* ConnectRedis(const std::string& Path) {
  redisContext* C = redisConnectUnix(Path.c_str());
  // hiredis reports a failed connect through err in a context that still has to be freed; null
  // means that it could not allocate one.
  if (C == nullptr || C->err != 0) {
    fprintf(stderr, "redis: cannot connect to %s: %s\n", Path.c_str(), C ? C->errstr : "no memory");
    if (C != nullptr) redisFree(C);
    return nullptr;
  }
  return C;
}

// Spreads the keys over applications of 100 keys each: index 1234 gives APP00012:KEY00034.
// RunSqlite cuts this name at fixed places, which holds while the application number fits five
// digits, so for indices below 10,000,000.
std::string KeyName(int64_t Index) {
  char Name[32];
  snprintf(Name, sizeof Name, "APP%05lld:KEY%05lld", static_cast<long long>(Index / 100),
           static_cast<long long>(Index % 100));
  return Name;
}

int RunRedis(const Arguments& Args) {
  std::string Socket = Args.Get("socket", "");
  int64_t Keys = ParseSize(Args.Get("keys", "1000"), false);
  int64_t ValueSize = ParseSize(Args.Get("value-size", "200"), true);
  if (Socket.empty() || Keys <= 0 || ValueSize < 0) {
    fprintf(stderr, "ombrix-peers redis: needs --socket PATH (and --keys N, --value-size BYTES)\n");
    return 2;
  }
  const std::string Value(static_cast<size_t>(ValueSize), 'v');
  {
    redisContext* Setup = ConnectRedis(Socket);
    if (Setup == nullptr) return 1;
    bool Ok = true;
    // Loads the keys in pipelined batches: redisAppendCommand only queues a command, and the first
    // redisGetReply sends the queue. Each batch's replies are read before the next is queued,
    // which bounds what is outstanding. 1000 keys make three batches of 256 and one of 232.
    for (int64_t First = 0; Ok && First < Keys; First += 256) {
      int64_t Last = std::min(Keys, First + 256);
      for (int64_t k = First; k < Last; k++) {
        std::string Key = KeyName(k);
        redisAppendCommand(Setup, "SET %b %b", Key.data(), Key.size(), Value.data(), Value.size());
      }
      for (int64_t k = First; Ok && k < Last; k++) {
        void* Reply = nullptr;
        // The temporary RedisReply frees the reply at the end of this statement, and is made only
        // when redisGetReply succeeded.
        Ok = redisGetReply(Setup, &Reply) == REDIS_OK && RedisReply(Reply).Ok();
      }
    }
    redisFree(Setup);
    if (!Ok) return fprintf(stderr, "redis: SET failed\n"), 1;
  }
  std::vector<std::string> Names = {"redis-get", "redis-set"};
  std::string Mix = Args.Get("op", "get");
  int Op = Mix == "set" ? 1 : 0;
  if (Mix != "get" && Mix != "set") return fprintf(stderr, "redis: --op get or set\n"), 2;
  RunOptions Options = CommonOptions(Args, 2);
  RunResults R = RunClients(Options, [&](int Client, Recorder& Rec, const ClientHooks& Hooks) {
    redisContext* C = ConnectRedis(Socket);
    if (C == nullptr) return Rec.Fail("redis: cannot connect to " + Socket), 1;
    // The seed differs per client, so clients do not walk the same key sequence, and it is never
    // zero, a state a xorshift generator cannot leave.
    Xorshift Rng(uint64_t(Client) + 11);
    std::string NewValue = Value;
    Hooks.Ready();
    int Code = 0;
    while (Rec.Running()) {
      // The remainder keeps the index within the keys loaded above, so a GET asks for a key that
      // was set.
      std::string Key = KeyName(int64_t(Rng.Next() % uint64_t(Keys)));
      if (!NewValue.empty()) NewValue[0] = char('a' + Rng.Next() % 26);
      uint64_t T0 = NowNanos();
      RedisReply Reply(Op == 0 ? redisCommand(C, "GET %b", Key.data(), Key.size())
                               : redisCommand(C, "SET %b %b", Key.data(), Key.size(),
                                              NewValue.data(), NewValue.size()));
      // Leaves the loop instead of returning, so that Hold and redisFree below still run.
      if (!Reply.Ok()) {
        Rec.Fail("redis: the request failed");
        Code = 1;
        break;
      }
      Rec.Record(Op, NowNanos() - T0);
    }
    Hooks.Hold();
    redisFree(C);
    return Code;
  });
  return Report(R, Names, Options.Clients, "");
}

// --- SQLite ----------------------------------------------------------------------------------

bool Exec(sqlite3* Db, const char* Sql) {
  char* Error = nullptr;
  // SQLite allocates the message itself, so it goes back through sqlite3_free; it may be null,
  // which that call accepts.
  if (sqlite3_exec(Db, Sql, nullptr, nullptr, &Error) != SQLITE_OK) {
    fprintf(stderr, "sqlite: %s: %s\n", Sql, Error ? Error : "?");
    sqlite3_free(Error);
    return false;
  }
  return true;
}

sqlite3* OpenDatabase(const std::string& Path) {
  sqlite3* Db = nullptr;
  if (sqlite3_open(Path.c_str(), &Db) != SQLITE_OK) {
    fprintf(stderr, "sqlite: cannot open %s\n", Path.c_str());
    // A failed open usually still yields a handle that must be closed, and closing null does
    // nothing.
    sqlite3_close(Db);
    return nullptr;
  }
  sqlite3_busy_timeout(Db, 10000);
  // The journal mode stays with the database file, but synchronous belongs to the connection, so
  // every connection has to set it.
  if (!Exec(Db, "PRAGMA journal_mode=WAL") || !Exec(Db, "PRAGMA synchronous=FULL")) {
    sqlite3_close(Db);
    return nullptr;
  }
  return Db;
}

int RunSqlite(const Arguments& Args) {
  std::string Path = Args.Get("db", "");
  int64_t Keys = ParseSize(Args.Get("keys", "1000"), false);
  int64_t ValueSize = ParseSize(Args.Get("value-size", "200"), true);
  std::string Mix = Args.Get("op", "select");
  if (Path.empty() || Keys <= 0 || ValueSize < 0 || (Mix != "select" && Mix != "upsert")) {
    fprintf(stderr, "ombrix-peers sqlite: needs --db PATH, --op select|upsert\n");
    return 2;
  }
  const std::vector<char> Value(static_cast<size_t>(ValueSize), 'v');
  {
    sqlite3* Db = OpenDatabase(Path);
    if (!Db) return 1;
    // WITHOUT ROWID keeps the rows in the primary key's own tree, so a lookup needs one search.
    // The single transaction makes the load pay for one synced commit instead of one per key.
    bool Ok = Exec(Db,
                   "CREATE TABLE IF NOT EXISTS profile(app TEXT, key TEXT, value BLOB, "
                   "PRIMARY KEY(app, key)) WITHOUT ROWID") &&
              Exec(Db, "BEGIN");
    sqlite3_stmt* Insert = nullptr;
    Ok = Ok && sqlite3_prepare_v2(Db, "INSERT OR REPLACE INTO profile VALUES(?, ?, ?)", -1, &Insert,
                                  nullptr) == SQLITE_OK;
    for (int64_t k = 0; Ok && k < Keys; k++) {
      // Key is cut out before App is shortened: APP00012:KEY00034 gives KEY00034 from offset 9,
      // then APP00012 from the first 8 characters.
      std::string App = KeyName(k), Key = App.substr(9);
      App.resize(8);
      // SQLITE_TRANSIENT makes SQLite copy the strings, which die with this iteration; Value
      // outlives the statement and is bound without a copy.
      sqlite3_bind_text(Insert, 1, App.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(Insert, 2, Key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(Insert, 3, Value.data(), int(Value.size()), SQLITE_STATIC);
      Ok = sqlite3_step(Insert) == SQLITE_DONE;
      // A stepped statement refuses new bindings until it is reset.
      sqlite3_reset(Insert);
    }
    sqlite3_finalize(Insert);
    Ok = Ok && Exec(Db, "COMMIT");
    // After a failure the transaction is still open, and closing the connection rolls it back.
    sqlite3_close(Db);
    if (!Ok) return 1;
  }
  const int Op = Mix == "upsert" ? 1 : 0;
  RunOptions Options = CommonOptions(Args, 2);
  RunResults R = RunClients(Options, [&](int Client, Recorder& Rec, const ClientHooks& Hooks) {
    sqlite3* Db = OpenDatabase(Path);
    if (!Db) return Rec.Fail("sqlite: cannot open the database"), 1;
    sqlite3_stmt* Stmt = nullptr;
    const char* Sql = Op == 0 ? "SELECT value FROM profile WHERE app = ? AND key = ?"
                              : "INSERT INTO profile VALUES(?, ?, ?) "
                                "ON CONFLICT(app, key) DO UPDATE SET value = excluded.value";
    if (sqlite3_prepare_v2(Db, Sql, -1, &Stmt, nullptr) != SQLITE_OK) {
      sqlite3_close(Db);
      return Rec.Fail("sqlite: cannot prepare the statement"), 1;
    }
    Xorshift Rng(uint64_t(Client) + 17);
    std::vector<char> NewValue = Value, Out(Value.size());
    Hooks.Ready();
    int Code = 0;
    while (Rec.Running()) {
      std::string App = KeyName(int64_t(Rng.Next() % uint64_t(Keys))), Key = App.substr(9);
      App.resize(8);
      if (!NewValue.empty()) NewValue[0] = char('a' + Rng.Next() % 26);
      uint64_t T0 = NowNanos();
      // No copies are needed here, since App and Key live until the statement has been reset.
      // Binding and reset count in the measured time; preparing the statement does not.
      sqlite3_bind_text(Stmt, 1, App.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(Stmt, 2, Key.c_str(), -1, SQLITE_STATIC);
      if (Op == 1) sqlite3_bind_blob(Stmt, 3, NewValue.data(), int(NewValue.size()), SQLITE_STATIC);
      int Step = sqlite3_step(Stmt);
      // Only the SELECT yields a row, and at most one because it names the full primary key, so
      // one step is enough. Copying the value out makes the read include fetching its bytes; the
      // length is capped at Out's size.
      if (Step == SQLITE_ROW) {
        int N = sqlite3_column_bytes(Stmt, 0);
        memcpy(Out.data(), sqlite3_column_blob(Stmt, 0), std::min<size_t>(size_t(N), Out.size()));
      }
      // Must follow the copy, since it invalidates the column pointer. It also ends the SELECT's
      // read transaction, so no old snapshot is held between rounds.
      sqlite3_reset(Stmt);
      if (Step != SQLITE_ROW && Step != SQLITE_DONE) {
        Rec.Fail(std::string("sqlite: ") + sqlite3_errmsg(Db));
        Code = 1;
        break;
      }
      Rec.Record(Op, NowNanos() - T0);
    }
    Hooks.Hold();
    // sqlite3_close refuses a connection that still has a live statement, so the statement goes
    // first.
    sqlite3_finalize(Stmt);
    sqlite3_close(Db);
    return Code;
  });
  if (R.Ok) printf("# SQLite %s\n", sqlite3_libversion());
  return Report(R, {"sqlite-select", "sqlite-upsert"}, Options.Clients, "");
}

void Usage() {
  fprintf(stderr,
          "usage: ombrix-peers socket [--poll] [--clients N]\n"
          "       ombrix-peers save --dir DIR --size BYTES [--clients N] [--label TEXT]\n"
          "       ombrix-peers redis --socket PATH --op get|set [--keys N] [--value-size BYTES] "
          "[--clients N]\n"
          "       ombrix-peers sqlite --db PATH --op select|upsert [--keys N] [--value-size BYTES] "
          "[--clients N]\n"
          "every form also takes --warmup SECONDS (1) and --seconds SECONDS (5)\n");
}

}  // namespace

int main(int Argc, char** Argv) {
  Arguments Args(Argc, Argv);
  if (Args.Positional().size() != 1) return Usage(), 2;
  const std::string& What = Args.Positional()[0];
  // The list joins the options of all four modes, so one that belongs to another mode, such as
  // --keys with socket, is accepted and has no effect.
  std::string Bad = Args.Unknown({"clients", "warmup", "seconds", "dir", "size", "label", "socket",
                                  "op", "keys", "value-size", "db", "poll"});
  if (!Bad.empty()) return fprintf(stderr, "ombrix-peers: unknown option %s\n", Bad.c_str()), 2;
  // Writing to a socket whose peer has gone then fails with EPIPE instead of killing the process,
  // so the clients can report the failure.
  signal(SIGPIPE, SIG_IGN);
  if (What == "socket") return RunSocketFloor(Args);
  if (What == "save") return RunSaveFloor(Args);
  if (What == "redis") return RunRedis(Args);
  if (What == "sqlite") return RunSqlite(Args);
  Usage();
  // Status 2 means wrong usage, as in the modes themselves; 1 means that a run failed.
  return 2;
}
