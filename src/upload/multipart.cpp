// Multipart uploads: files of 64 MiB and more go to storage in 16 MiB parts,
// several at a time, each through a presigned URL of its own, with every
// stored part recorded in the resume file so that a second run sends only
// the missing ones. The part machinery also carries the very large videos
// and their derivatives.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/filepath.h"
#include "upload/internal.h"

namespace vux::upload {

// Division rounded up, so a shorter last part is counted. With 16 MiB parts, 64 MiB gives 4, one
// byte more gives 5, and a size of 0 gives 0.
int64_t partCountFor(int64_t size) {
  const int64_t ps = Tuning().PartSize;
  return (size + ps - 1) / ps;
}

// A non-empty ETag is the mark of a stored part throughout this code; entries without one are
// still to be sent.
int64_t countWithETag(const std::vector<client::MultipartPart>& parts) {
  int64_t n = 0;
  for (const auto& p : parts) n += !p.ETag.empty();
  return n;
}

// Matches the status error that putPart throws when storage answers 404. Errors of other types
// give false, whatever their text says.
bool isUploadGone(const std::exception_ptr& err) {
  const auto* se = errors::As<httpStatusError>(err);
  return se && se->Status == 404;
}

// Compares the start of the step names that uploadParts builds, such as "put part 3/10", so both
// places must change together. "read part" is left out: it reports trouble with the local file,
// not with the connection.
bool resumableStage(std::string_view step) { return step.rfind("put part", 0) == 0 || step.rfind("sign part", 0) == 0; }

std::string resumeHint(int64_t done, int64_t total) {
  return fmt::format(
      "upload interrupted at {}/{} parts — run the SAME command again to resume (kept ~6 days); on flaky links also "
      "try --part-concurrency 1",
      done, total);
}

void abortMultipart(client::Client& c, const std::string& name, const client::MultipartCreateResponse& ids) {
  // Sent even when the caller has given up, so that the platform releases
  // the upload.
  try {
    c.MultipartAbort(Context::Background(), ids.UploadID, ids.FilePath, ids.AlbumID);
  } catch (const std::exception& e) {
    progressf("[{}] warning: multipart abort failed: {}", name, e.what());
  }
}

// ---------------------------------------------------------------- one part

std::string putPart(const Context& ctx, const std::string& url, std::string bytes, const std::string& contentType,
                    const std::string& name, const ReSign& resign, const std::function<std::string()>& reload) {
  std::string current = url;
  std::string etag;
  withAttempts(ctx, 6, std::chrono::minutes(10), name, true, [&](const Context& actx, const net::Client& client, int k) {
    // The first attempt uses the URL the caller has just signed. Later ones ask for a new one,
    // since a presigned URL can expire while attempts fail; if signing fails, the old URL is still
    // tried.
    if (k > 1 && resign) {
      try {
        current = resign(ctx);
      } catch (const std::exception& e) {
        progressf("[{}] warning: could not re-sign the part URL ({}) — retrying with the existing one", name,
                  e.what());
      }
    }
    // The bytes travel inside the request (one part in memory per worker);
    // a later attempt reads the same range of the open file again.
    if (k > 1 && reload) bytes = reload();
    net::Request req;
    req.method = "PUT";
    req.url = current;
    req.ctx = actx;
    // With reload the buffer is moved into the request, which avoids a second copy of the part but
    // leaves nothing for the next attempt, hence the reload above. Without it the bytes are
    // copied, so that they are still there for a retry.
    req.body = reload ? net::Body::String(std::move(bytes)) : net::Body::String(bytes);
    req.headers.Set("Content-Type", contentType);
    req.sink = net::Sink::Discard();
    net::Response resp = client.Do(std::move(req));
    if (resp.status >= 300) throw httpStatusError("part PUT", resp.status, resp.Status());
    std::string tag = resp.headers.Get("ETag");
    // A part without an ETag would count as not stored and could not be listed in the completion
    // request, so this is a failed attempt even though the status was good.
    if (tag.empty()) throw Error("part PUT returned no ETag");
    etag = std::move(tag);
  });
  return etag;
}

// ---------------------------------------------------------------- one pass

namespace {

// Reads exactly len bytes at offset; a short read fails with the read's
// error or an unexpected end of file.
void readAt(int fd, std::string& buf, int64_t offset, int64_t len) {
  buf.resize(static_cast<size_t>(len));
  int64_t got = 0;
  while (got < len) {
    // pread takes its own offset and leaves the file position alone, which lets all workers share
    // one descriptor. It may return less than asked, so the loop continues from what has arrived.
    ssize_t n = ::pread(fd, buf.data() + got, static_cast<size_t>(len - got), offset + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("read: {}", base::ErrnoText(errno)));
    }
    // Zero bytes before len is reached means that the file is shorter than the size the parts were
    // planned for; without this check the loop would not end.
    if (n == 0) throw Error("unexpected EOF");
    got += n;
  }
}

}  // namespace

// Makes one pass over the parts that have no ETag yet. It does not throw for a failed part: the
// first failure is returned in out.step and out.err, together with the parts that were stored. If
// ctx is canceled between parts, out.err can stay empty, so callers must count the ETags too.
PartsOutcome uploadParts(const Context& ctx, client::Client& c, int fd, int64_t size, const std::string& uploadID,
                         const std::string& filePath, const PartSettings& s) {
  const int64_t n = partCountFor(size);
  const int64_t ps = Tuning().PartSize;
  PartsOutcome out;
  // The vector gets its full size before the threads start and must not be resized while they run,
  // since each worker writes through a reference to its own element without a lock.
  out.parts.assign(static_cast<size_t>(n), client::MultipartPart{});
  std::atomic<int64_t> done{0};
  // A start list of another length cannot match this division into parts and is ignored; the pass
  // then sends everything.
  if (static_cast<int64_t>(s.start.size()) == n) {
    out.parts = s.start;
    done = countWithETag(out.parts);
  }

  // A child context lets one failed part stop the other workers without canceling the caller's
  // context, which stays usable for another pass.
  Context pctx = ctx.WithCancel();
  std::atomic<int64_t> next{0};
  std::mutex failMu;
  auto fail = [&](std::string step, std::exception_ptr err) {
    std::lock_guard<std::mutex> lk(failMu);
    // The first failure wins. Canceling pctx makes other workers fail as well, and their errors
    // would hide the real cause.
    if (out.err) return;
    out.step = std::move(step);
    out.err = std::move(err);
    pctx.Cancel();
  };

  auto worker = [&] {
    for (;;) {
      std::string buf;
      // The atomic counter gives each index to one worker only, so no part is sent twice within a
      // pass.
      const int64_t idx = next.fetch_add(1);
      if (idx >= n || pctx.Done()) return;
      client::MultipartPart& entry = out.parts[static_cast<size_t>(idx)];
      if (!entry.ETag.empty()) continue;
      const int64_t number = idx + 1;
      // The last part is whatever remains. For 70 MiB in 16 MiB parts, index 4 starts at 64 MiB
      // and is 6 MiB long.
      const int64_t len = std::min(ps, size - idx * ps);
      try {
        readAt(fd, buf, idx * ps, len);
      } catch (const std::exception&) {
        fail(fmt::format("read part {}/{}", number, n), std::current_exception());
        return;
      }
      std::string url;
      try {
        // Signed just before use, not for all parts in advance, so a URL does not age while its
        // part waits for a worker.
        url = c.MultipartSignPart(pctx, uploadID, filePath, s.albumID, number);
      } catch (const std::exception&) {
        fail(fmt::format("sign part {}/{}", number, n), std::current_exception());
        return;
      }
      ReSign resign = [&, number](const Context& rctx) {
        return c.MultipartSignPart(rctx, uploadID, filePath, s.albumID, number);
      };
      auto reload = [&, idx, len] {
        std::string again;
        readAt(fd, again, idx * ps, len);
        return again;
      };
      std::string etag;
      try {
        etag = putPart(pctx, url, std::move(buf), s.contentType, s.name, resign, reload);
      } catch (const std::exception&) {
        fail(fmt::format("put part {}/{}", number, n), std::current_exception());
        return;
      }
      entry = client::MultipartPart{number, etag};
      // Runs on the worker's thread, so several calls can overlap and the callback has to do its
      // own locking.
      if (s.onPart) s.onPart(entry);
      const int64_t d = done.fetch_add(1) + 1;
      progressf("[{}] part {}/{} uploaded", s.name, d, n);
    }
  };

  const int w = s.concurrency > 0 ? s.concurrency : 4;
  // More workers than parts would have nothing to do. A concurrency of 0 or less means 4, and a
  // file of 2 parts then gets 2 workers.
  const int64_t workers = std::min<int64_t>(n, w);
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < workers; i++) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  pctx.Cancel();
  return out;
}

// Repeats uploadParts, each pass starting from the parts the previous one stored. With a state,
// earlier runs' parts are filled in first and every new part is recorded at once, so a stop at any
// point loses only the parts in flight.
PartsOutcome uploadPartsWithPasses(const Context& ctx, client::Client& c, int fd, int64_t size,
                                   const std::string& uploadID, const std::string& filePath,
                                   const std::string& albumID, const std::string& contentType,
                                   const std::string& name, int concurrency, int64_t n, resumeState* state) {
  PartSettings s;
  s.albumID = albumID;
  s.contentType = contentType;
  s.name = name;
  s.concurrency = concurrency;
  s.start = state ? state->prefilledParts(n) : std::vector<client::MultipartPart>{};
  if (state) s.onPart = [state](const client::MultipartPart& p) { state->addPart(p); };
  for (int pass = 1;; pass++) {
    const int64_t before = countWithETag(s.start);
    PartsOutcome out = uploadParts(ctx, c, fd, size, uploadID, filePath, s);
    // An interrupted run has no stragglers to retry: it stops here.
    if (!out.err || ctx.Done()) return out;
    const int64_t after = countWithETag(out.parts);
    // Another pass is worthwhile only if the failure was in signing or sending, the upload still
    // exists and this pass stored something new. If pass 1 stores 60 of 100 parts, pass 2 sends
    // the other 40; if pass 2 stores none, its error is returned. The limit of 20 bounds slow
    // progress.
    if (!resumableStage(out.step) || isUploadGone(out.err) || after <= before || pass >= 20) return out;
    progressf("[{}] {}/{} parts remain after an interrupted pass — retrying the stragglers", name, n - after, n);
    s.start = std::move(out.parts);
  }
}

// ---------------------------------------------------------------- shared steps

void giveUpMultipart(Road& road, Result& result, const client::MultipartCreateResponse& ids, resumeState* state,
                     std::string_view step, const std::exception_ptr& err) {
  // For failures that another run could not continue from. The resume state goes together with the
  // server's upload, since a state naming an aborted upload would be useless.
  abortMultipart(*road.c, road.name, ids);
  if (state) state->discard();
  recordError(result, step, err);
}

// Fills ids from the loaded state or from a newly created upload, and in the second case sets
// state as well. On false the error is already in result and there is no upload to abort.
bool beginMultipart(Road& road, Result& result, const base::FileInfo& info, std::unique_ptr<resumeState>& state,
                    client::MultipartCreateResponse& ids) {
  const int64_t n = partCountFor(road.size);
  if (state) {
    ids = state->createResponse();
    progressf("[{}] resuming interrupted upload — {}/{} parts already uploaded", road.name, state->partCount(), n);
  } else {
    try {
      ids = road.c->MultipartCreate(road.ctx, client::MultipartCreateInput{road.name, road.size, road.contentType,
                                                                           road.albumID, road.opts.NewAlbumName});
    } catch (const std::exception&) {
      recordError(result, "multipart-create", std::current_exception());
      return false;
    }
    // Filed under road.albumID, not ids.AlbumID, because runResumable looks the state up with the
    // album the caller named.
    state = newResumeState(road.path, road.albumID, info, road.name, ids, road.contentType);
  }
  result.MediaID = ids.MediaID;
  return true;
}

namespace {

}  // namespace

// Sends the missing parts and then completes the upload. Failures end in one of three ways: the
// state is kept with a hint to run again, the upload is aborted and its state discarded, or
// restart is set so that runResumable begins a new upload.
Result sendPartsAndComplete(Road& road, Result result, const client::MultipartCreateResponse& ids,
                            resumeState* state, bool loaded, const std::string& proxyPath,
                            const std::optional<client::ClientProcessing>& processing, bool& restart) {
  restart = false;
  const int64_t n = partCountFor(road.size);
  client::Client& c = *road.c;

  base::Fd f(::open(road.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    giveUpMultipart(road, result, ids, state, "open",
                    std::make_exception_ptr(base::PathError("open", road.path, errno)));
    return result;
  }

  std::unique_ptr<DescribeTask> describe;
  std::string description;
  // A description saved by an earlier run is reused. Otherwise the describer runs alongside the
  // upload, and its result is waited for only when all parts are stored.
  if (loaded && !state->data.aiDescription.empty()) {
    description = state->data.aiDescription;
  } else {
    describe = describeAsync(road.ctx, DescribeInput{road.path, road.name, road.contentType, proxyPath}, road.opts);
  }

  PartsOutcome parts = uploadPartsWithPasses(road.ctx, c, f.get(), road.size, ids.UploadID, ids.FilePath, ids.AlbumID,
                                             road.contentType, road.name, road.opts.PartConcurrency, n, state);
  // Tested before parts.err because a cancellation also makes parts fail, and those errors must
  // not be taken for storage trouble or lead to an abort.
  if (road.ctx.Done()) {
    // Stopped by the user: the parts stored so far stay recorded for the
    // next run, and the result says what happened (no completion was sent).
    std::exception_ptr err = road.ctx.Err() ? road.ctx.Err() : std::make_exception_ptr(CanceledError());
    if (state) {
      state->captureDescription(describe.get());
      recordError(result, "upload interrupted", err);
      result.Hint = resumeHint(state->partCount(), n);
    } else {
      giveUpMultipart(road, result, ids, state, "upload interrupted", err);
    }
    return result;
  }
  if (parts.err) {
    // For a resumed upload a 404 means that the stored ids are stale, so a new upload can succeed
    // at once. For an upload created in this run the 404 falls through to the branches below.
    if (loaded && isUploadGone(parts.err)) {
      progressf("[{}] stored upload no longer exists server-side — restarting from scratch", road.name);
      state->discard();
      restart = true;
      return result;
    }
    // The parts already stored remain usable, so the upload is kept on the server and in the
    // resume file. A failed read goes to giveUpMultipart instead.
    if (state && resumableStage(parts.step)) {
      state->captureDescription(describe.get());
      recordError(result, parts.step, parts.err);
      result.Hint = resumeHint(state->partCount(), n);
      return result;
    }
    giveUpMultipart(road, result, ids, state, parts.step, parts.err);
    return result;
  }

  // The completion goes out only with an ETag for every part; a pass whose
  // workers stopped early (the caller gave up between parts) leaves the
  // upload resumable with the true count.
  if (const int64_t have = countWithETag(parts.parts); have != n) {
    std::exception_ptr err = road.ctx.Done()
                                 ? road.ctx.Err()
                                 : std::make_exception_ptr(Errorf("{} of {} parts were not stored", n - have, n));
    if (state) {
      state->captureDescription(describe.get());
      recordError(result, "multipart-complete", err);
      result.Hint = resumeHint(state->partCount(), n);
    } else {
      giveUpMultipart(road, result, ids, state, "multipart-complete", err);
    }
    return result;
  }

  if (describe) description = describe->Wait().Description;
  client::MultipartCompleteInput done;
  done.UploadID = ids.UploadID;
  done.MediaID = ids.MediaID;
  done.FilePath = ids.FilePath;
  done.FileName = road.name;
  done.ContentType = road.contentType;
  done.AlbumID = ids.AlbumID;
  done.ContentHash = road.opts.ContentHash;
  done.Parts = parts.parts;
  done.Processing = processing;
  done.AIDescription = description;
  try {
    c.MultipartComplete(road.ctx, done);
  } catch (const std::exception&) {
    std::exception_ptr err = std::current_exception();
    // An APIError is the server's own refusal, which the same request would meet again, so the
    // upload is given up. Other errors leave the upload in place with all its parts recorded, and
    // the next run only has to complete it.
    if (errors::As<client::APIError>(err) || !state) {
      giveUpMultipart(road, result, ids, state, "multipart-complete", err);
      return result;
    }
    // Saved so that the next run can skip the describer. An empty description is not reused there,
    // and the describer is started again.
    state->setDescription(description);
    recordError(result, "multipart-complete", err);
    result.Hint = resumeHint(n, n);
    return result;
  }
  // Must follow the successful completion: a state left behind would make the next run resume an
  // upload that is already finished.
  if (state) state->discard();
  result.Status = "ok";
  result.Described = !description.empty();
  return result;
}

// ---------------------------------------------------------------- the road

namespace {

Result multipartAttempt(Road& road, Result result, const base::FileInfo& info, std::unique_ptr<resumeState> state,
                        bool& restart) {
  restart = false;
  // Taken before beginMultipart sets state for a new upload; only a state from an earlier run may
  // lead to a restart.
  const bool loaded = state != nullptr;
  client::MultipartCreateResponse ids;
  if (!beginMultipart(road, result, info, state, ids)) return result;
  return sendPartsAndComplete(road, result, ids, state.get(), loaded, "", std::nullopt, restart);
}

}  // namespace

Result runResumable(Road& road, Result result, const ResumableAttempt& attempt) {
  gcResumeStates();
  base::FileInfo info;
  try {
    info = base::Stat(road.path);
  } catch (const std::exception& e) {
    result.Err = std::string("stat: ") + e.what();
    return result;
  }
  std::unique_ptr<resumeState> state = loadResumeState(road.path, road.albumID, info, road.name, road.contentType);
  bool restart = false;
  // The result is passed by copy, so a second attempt starts from the original one without the
  // first attempt's media id or error.
  Result out = attempt(road, result, info, std::move(state), restart);
  // Only an attempt given a loaded state asks for a restart: at most two.
  if (restart) out = attempt(road, result, info, nullptr, restart);
  return out;
}

Result uploadMultipart(Road& road, Result result) { return runResumable(road, std::move(result), multipartAttempt); }

}  // namespace vux::upload
