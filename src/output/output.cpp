#include "output/output.hpp"

#include <cerrno>
#include <cstring>

#include "util/align.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::output {
namespace {

int stdoutErrno = 0;

}  // namespace

void WriteStdout(std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && stdoutErrno == 0) {
    stdoutErrno = errno != 0 ? errno : EIO;
  }
}

void WriteStderr(std::string_view text) {
  if (text.empty()) return;
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

util::Status FlushStdout() {
  if (std::fflush(stdout) != 0 && stdoutErrno == 0) stdoutErrno = errno != 0 ? errno : EIO;
  if (stdoutErrno != 0) {
    return util::Errorf("writing standard output: {}", std::strerror(stdoutErrno));
  }
  return util::Ok();
}

std::string RenderTable(const Row& headers, const std::vector<Row>& rows) {
  util::Aligner aligner;
  std::string line;
  auto writeRow = [&](const Row& row) {
    line.clear();
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line.push_back('\t');
      util::AppendVisible(line, row[i]);
    }
    line.push_back('\n');
    aligner.Write(line);
  };
  writeRow(headers);
  for (const auto& row : rows) writeRow(row);
  return aligner.Flush();
}

void Table(const Row& headers, const std::vector<Row>& rows) {
  if (rows.empty()) {
    WriteStderr("no results\n");
    return;
  }
  WriteStdout(RenderTable(headers, rows));
}

std::string RenderFields(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Row> rows;
  rows.reserve(pairs.size());
  for (const auto& [label, value] : pairs)
    rows.push_back({util::Visible(label), util::Visible(value)});
  return util::AlignRows(rows);
}

void Fields(const std::vector<std::pair<std::string, std::string>>& pairs) {
  WriteStdout(RenderFields(pairs));
}

std::string Dash(std::string_view text) {
  if (util::IsBlank(text)) return "-";
  return std::string(text);
}

}  // namespace morv::output
