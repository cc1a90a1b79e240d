#pragma once

// What the commands over one kind of the account's records share: the listing, printed as the
// list itself with --json or as a table, and the deletion of the record a person named.

#include <string>
#include <string_view>
#include <vector>

#include "account/lookup.hpp"
#include "client/client.hpp"
#include "client/types.hpp"
#include "cmd/app.hpp"
#include "output/output.hpp"

namespace morv::cmd {

/// Sends `list`, then prints the records: with --json as they came, else a table under
/// `headers` with the row `rowOf` makes of each record, in the service's order.
template <class Record, class RowOf>
Status ListRecords(const App& app,
                   util::Result<client::List<Record>> (*list)(const client::Client&,
                                                              const client::Context&),
                   const output::Row& headers, const RowOf& rowOf) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  MORV_TRY_ASSIGN(const client::List<Record> records, list(c, app.Ctx()));
  if (app.json) return output::Emit(records);
  std::vector<output::Row> rows;
  rows.reserve(client::Items(records).size());
  for (const Record& r : client::Items(records)) rows.push_back(rowOf(r));
  output::Table(headers, rows);
  return util::Ok();
}

/// Deletes the record the first argument names, found by `resolve` as a person's lookup, and
/// notes "Deleted <noun> <argument>". Errors: the lookup's, then the deletion's.
inline Status
RemoveNamed(const App& app, const Invocation& in,
            util::Result<std::string> (*resolve)(const client::Client&, const client::Context&,
                                                 std::string_view, account::Asker),
            Status (*remove)(const client::Client&, const client::Context&, std::string_view),
            std::string_view noun) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  MORV_TRY_ASSIGN(std::string id, resolve(c, app.Ctx(), in.args[0], account::Asker::Person));
  MORV_TRY(remove(c, app.Ctx(), id));
  output::Notef("Deleted {} {}", noun, in.args[0]);
  return util::Ok();
}

}  // namespace morv::cmd
