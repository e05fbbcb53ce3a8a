#include <sys/stat.h>

#include <cstdint>

#include "server/handlers.h"
#include "server/settings.h"
#include "server/templates.h"

namespace {

// The view record of the status page, made fresh for every request.
struct CaptureStatus {
  bool Ready = false;
  std::int64_t Size = 0;
  Timestamp Updated;
};

// Only the file's status: the capture is someone else's file, being written
// as we look, and this page never opens it. Any failure means "not yet".
CaptureStatus captureStatus(const std::string& path) {
  CaptureStatus status;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return status;
  status.Ready = true;
  status.Size = st.st_size;
  status.Updated = unixTimestamp(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return status;
}

}  // namespace

void page(http::ResponseWriter& w, const http::Request& r) {
  if (r.Path != "/" && r.Path != "/monitoring") {
    http::errorReply(w, 404, "404 page not found");
    return;
  }
  const CaptureStatus status = captureStatus(pcapPath);
  const Field view[] = {{"Ready", status.Ready}, {"Size", status.Size}, {"Updated", status.Updated}};
  render(w, "index.html", view);
}
