// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "server/handlers.h"
#include "server/settings.h"
#include "server/templates.h"

namespace tidewatch {

namespace {

// The view record of the status page, made fresh for every request.
struct CaptureStatus {
  bool Ready = false;
  std::int64_t Size = 0;
  Timestamp Updated;
};

// Only the file's status: the capture is someone else's file, being written
// as we look, and this page never opens it. Any failure means "not yet".
// Whatever answers the query counts as ready, whatever its kind (a FIFO, a
// directory), and shows its size: the page reports what is at the path, and
// the download alone decides what it can serve (it answers those "no
// capture yet").
CaptureStatus captureStatus(const std::string& path) {
  CaptureStatus status;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return status;
  status.Ready = true;
  status.Size = st.st_size;
  status.Updated = unixTimestamp(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return status;
}

// The page is a pure function of what the template reads: Ready, Size and
// the "ago" text of Updated. Views a moment apart nearly always agree on
// all three, so each thread keeps the last page it built and sends it again
// while they do. The file's status is queried again for every request that
// arrived after the last query; requests that came in together (pipelined,
// or streams of one HTTP/2 read) share one. Replies hold the page itself,
// not a copy: a reply still waiting on its client keeps the page it was
// given after a newer one has replaced it here.
struct LastPage {
  bool Valid = false;
  std::uint64_t TakenAt = 0;  // http::InputClock::now() just before the query
  bool Ready = false;
  std::int64_t Size = 0;
  std::string Ago;
  std::shared_ptr<const http::SharedBytes> Html;
};

thread_local LastPage lastPage;

}  // namespace

void page(http::ResponseWriter& w, const http::Request& r) {
  if (r.Path != "/" && r.Path != "/monitoring") {
    http::errorReply(w, 404, "404 page not found");
    return;
  }
  LastPage& last = lastPage;
  if (last.Valid && r.ArrivedAt <= last.TakenAt) {
    sendHtml(w, last.Html);
    return;
  }
  const std::uint64_t takenAt = http::InputClock::now();
  const CaptureStatus status = captureStatus(pcapPath);
  std::string agoText = status.Ready ? ago(status.Updated) : std::string();
  last.TakenAt = takenAt;
  if (!last.Valid || last.Ready != status.Ready || last.Size != status.Size || last.Ago != agoText) {
    const Field view[] = {{"Ready", status.Ready}, {"Size", status.Size}, {"Updated", status.Updated}};
    last.Valid = false;
    std::string html;
    if (!render("index.html", view, html)) {
      sendHtml(w, html);
      return;
    }
    last = {true, takenAt, status.Ready, status.Size, std::move(agoText),
            std::make_shared<const http::SharedBytes>(std::move(html))};
  }
  sendHtml(w, last.Html);
}

}  // namespace tidewatch
