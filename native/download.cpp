/*
 * Fetches a video through a remote download service in three stages: it asks for a job, polls the
 * job's progress address until the file is ready, then hands the file's address to wget. The same
 * headers go with the job request and each poll, and wget sends the same user agent. Errors are
 * raised as Python exceptions, and c.at records the line each step is reported under.
 */
#include "download.hpp"

#include "host.hpp"

namespace montavo {

namespace {

constexpr const char* kBrowser = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, "
                                 "like Gecko) Chrome/144.0.0.0 Safari/537.36";

Ref make_headers() {
    Ref site = global(MV_NAME("DOWNLOAD_SITE_ORIGIN"));
    // The origin header takes the site as it is, while the referer has a slash added.
    Ref referer = add(site.get(), MV_TEXT("/"));
    Ref headers = Ref::steal(PyDict_New());
    PyObject* h = headers.get();
    need(PyDict_SetItem(h, MV_NAME("accept"), MV_TEXT("*/*")));
    need(PyDict_SetItem(h, MV_NAME("accept-language"), MV_TEXT("en-US,en;q=0.6")));
    need(PyDict_SetItem(h, MV_NAME("cache-control"), MV_TEXT("no-cache")));
    need(PyDict_SetItem(h, MV_NAME("origin"), site.get()));
    need(PyDict_SetItem(h, MV_NAME("referer"), referer.get()));
    need(PyDict_SetItem(h, MV_NAME("user-agent"), MV_TEXT(kBrowser)));
    return headers;
}

Ref http_get(PyObject* url, PyObject* headers, long timeout) {
    Ref requests = global(MV_NAME("requests"));
    Ref get = attr(requests.get(), MV_NAME("get"));
    Ref seconds = Ref::steal(PyLong_FromLong(timeout));
    // The keyword names apply to the last two values, so url stays positional. The timeout is in
    // seconds.
    return call(get.get(), {url, headers, seconds.get()}, MV_KW("headers", "timeout"));
}

// Without a fallback a missing key gives None, which the callers' truth tests count as false.
Ref get_key(PyObject* answer, PyObject* key, PyObject* fallback = nullptr) {
    if (fallback) return call_method(answer, MV_NAME("get"), {key, fallback});
    return call_method(answer, MV_NAME("get"), {key});
}

} // namespace

Ref download_video(Call& c) {
    PyObject* url = c.arg[0];
    PyObject* output_file = c.arg[1];
    Ref zero_int = Ref::steal(PyLong_FromLong(0));

    c.at(25);
    print(MV_TEXT("📥 Requesting download from server..."));

    c.at(28);
    Ref HEADERS = make_headers();

    c.at(39);
    Ref quote = global(MV_NAME("quote"));
    // An empty safe argument makes quote escape slashes too: "a/b?c=d" becomes "a%2Fb%3Fc%3Dd".
    // The address then stays one query value and cannot add parameters to the request.
    Ref encoded_url = call(quote.get(), {url, MV_TEXT("")}, MV_KW("safe"));
    c.at(40);
    Ref origin = global(MV_NAME("DOWNLOAD_API_ORIGIN"));
    Ref api_url = add(add(origin.get(), MV_TEXT("/ajax/download.php?format=1080&url=")).get(),
                      encoded_url.get());

    c.at(41);
    Ref resp = http_get(api_url.get(), HEADERS.get(), 30);
    c.at(42);
    // Comes before the body is parsed, so an HTTP error status is raised as such and not as a JSON
    // failure.
    call_method(resp.get(), MV_NAME("raise_for_status"), {});
    c.at(43);
    Ref data = call_method(resp.get(), MV_NAME("json"), {});

    c.at(45);
    if (!truth(get_key(data.get(), MV_NAME("success")).get())) {
        c.at(46);
        // The whole answer goes into the message, as the service's reason may be in any of its
        // fields.
        Ref message = add(MV_TEXT("Download API error: "), to_str(data.get()).get());
        PyErr_SetObject(PyExc_Exception, message.get());
        raise();
    }

    c.at(48);
    Ref job_id = item(data.get(), MV_NAME("id"));
    c.at(49);
    Ref progress_url = item(data.get(), MV_NAME("progress_url"));
    c.at(50);
    print(add(add(MV_TEXT("⏳ Processing job "), to_str(job_id.get()).get()).get(), MV_TEXT("..."))
              .get());

    Ref download_url = Ref::borrow(Py_None);
    bool finished = false;
    Ref ten = Ref::steal(PyLong_FromLong(10));
    Ref thousand = Ref::steal(PyLong_FromLong(1000));
    Ref three = Ref::steal(PyLong_FromLong(3));
    // Up to 60 polls with a 3-second sleep before each give 180 seconds of waiting. Time spent in
    // the requests comes on top, so the limit is a count of polls, not a clock.
    for (int attempt = 0; attempt < 60 && !finished; ++attempt) {
        c.at(54);
        Ref time = global(MV_NAME("time"));
        call_method(time.get(), MV_NAME("sleep"), {three.get()});

        c.at(55);
        Ref answer = http_get(progress_url.get(), HEADERS.get(), 15);
        Ref prog = call_method(answer.get(), MV_NAME("json"), {});

        c.at(56);
        // Progress runs to 1000, so dividing by ten gives a percentage: 450 shows as 45%. A
        // missing value counts as 0.
        Ref progress = get_key(prog.get(), MV_NAME("progress"), zero_int.get());
        Ref pct = Ref::steal(PyNumber_TrueDivide(progress.get(), ten.get()));

        c.at(57);
        Ref shown = Ref::steal(PyObject_Format(pct.get(), MV_TEXT(".0f")));
        Ref line = add(add(MV_TEXT("\r  "), shown.get()).get(), MV_TEXT("%"));
        // The carriage return and the empty end redraw the same terminal line; without a newline
        // the text needs the flush to appear at once.
        call(imported().print, {line.get(), MV_TEXT(""), Py_True}, MV_KW("end", "flush"));

        c.at(59);
        // Both conditions must hold: success is true and progress has reached 1000. The download
        // address is read only then.
        if (truth(get_key(prog.get(), MV_NAME("success")).get())) {
            Ref again = get_key(prog.get(), MV_NAME("progress"), zero_int.get());
            if (need(PyObject_RichCompareBool(again.get(), thousand.get(), Py_GE))) {
                c.at(60);
                download_url = item(prog.get(), MV_NAME("download_url"));
                finished = true;
            }
        }
    }
    if (!finished) {
        c.at(63);
        PyErr_SetString(PyExc_Exception, "Download timed out after 3 minutes");
        raise();
    }

    c.at(65);
    // The leading newline leaves the progress line, which was printed without one.
    print(MV_TEXT("\n⬇️  Downloading video..."));

    c.at(66);
    Ref run = subprocess_run();
    // The -- ends wget's options, so an address that begins with a dash is still taken as an
    // address.
    Ref cmd =
        list_of({MV_TEXT("wget"), MV_TEXT("-q"), MV_TEXT("-O"), output_file,
                 MV_TEXT("--user-agent"), MV_TEXT(kBrowser), MV_TEXT("--"), download_url.get()});
    run_checked(run.get(), cmd.get());

    c.at(73);
    print(add(MV_TEXT("✅ Download complete: "), output_file).get());
    return Ref::borrow(Py_None);
}

} // namespace montavo
