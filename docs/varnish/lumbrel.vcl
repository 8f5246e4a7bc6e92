vcl 4.1;
# Varnish in front of several Apache servers with mod_lumbrel. Every origin
# serves the same movies (same bytes, same modification times), so any of
# them can answer a revalidation of what another one sent.
import directors;
import std;

backend origin1 { .host = "127.0.0.1"; .port = "8081"; }
backend origin2 { .host = "127.0.0.1"; .port = "8082"; }

sub vcl_init {
    new origins = directors.round_robin();
    origins.add_backend(origin1);
    origins.add_backend(origin2);
}

sub vcl_recv {
    call lumbrel_query;
    set req.backend_hint = origins.backend();
}

# One object for equal cuts asked differently. The module reads only its
# own keys, each written as any prefix of its name (the first of client,
# start, end, vbegin, vend, adaptive, bitrate, video, audio, format, input,
# exact that it begins wins), and ignores every other pair. So the query is
# rewritten to what the module reads: unknown pairs (no "=", a key of no
# name, a value holding "="), client and bitrate (no effect) go, each
# abbreviation becomes its name, and the pairs are sorted. Where a name is
# given twice, or video and audio both, the later one wins: their order
# matters and is kept. Values are left as written ("start=5" and
# "start=5.0" stay two objects). The origins are asked for the rewritten
# URL, so the object holds what that URL answers. The pictures' own keys
# are kept below their names only.
sub lumbrel_query {
    if (req.url ~ "\?") {
        set req.http.X-Lumbrel-Query = regsuball("&" + regsub(req.url, "^[^?]*\?", ""),
            "&(?!(?:s(?:t(?:a(?:r(?:t)?)?)?)?|e(?:n(?:d)?)?|v(?:b(?:e(?:g(?:i(?:n)?)?)?)?)?|ve(?:n(?:d)?)?|a(?:d(?:a(?:p(?:t(?:i(?:v(?:e)?)?)?)?)?)?)?|vi(?:d(?:e(?:o)?)?)?|au(?:d(?:i(?:o)?)?)?|f(?:o(?:r(?:m(?:a(?:t)?)?)?)?)?|i(?:n(?:p(?:u(?:t)?)?)?)?|ex(?:a(?:c(?:t)?)?)?)=[^&=]*(?:&|$))[^&]*",
            "");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&s(?:t(?:a(?:r(?:t)?)?)?)?=", "&start=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&e(?:n(?:d)?)?=", "&end=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&v(?:b(?:e(?:g(?:i(?:n)?)?)?)?)?=", "&vbegin=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&ve(?:n(?:d)?)?=", "&vend=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&a(?:d(?:a(?:p(?:t(?:i(?:v(?:e)?)?)?)?)?)?)?=", "&adaptive=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&vi(?:d(?:e(?:o)?)?)?=", "&video=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&au(?:d(?:i(?:o)?)?)?=", "&audio=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&f(?:o(?:r(?:m(?:a(?:t)?)?)?)?)?=", "&format=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&i(?:n(?:p(?:u(?:t)?)?)?)?=", "&input=");
        set req.http.X-Lumbrel-Query = regsuball(req.http.X-Lumbrel-Query, "&ex(?:a(?:c(?:t)?)?)?=", "&exact=");
        # A picture (thumb.jpg, storyboard.vtt, storyboard-N.jpg) also
        # reads t, w, h, q, every, cols and rows, by their full names.
        if (req.url ~ "^[^?]*/(thumb\.jpg|storyboard(-[1-9][0-9]*)?\.(vtt|jpg))\?") {
            set req.http.X-Lumbrel-Query = req.http.X-Lumbrel-Query + regsuball("&" + regsub(req.url, "^[^?]*\?", ""),
                "&(?!(?:t|w|h|q|every|cols|rows)=[^&=]*(?:&|$))[^&]*", "");
        }
        if (req.http.X-Lumbrel-Query == "") {
            set req.url = regsub(req.url, "\?.*$", "");
        } else {
            set req.url = regsub(req.url, "\?.*$", "") + "?" + regsub(req.http.X-Lumbrel-Query, "^&", "");
            if (req.http.X-Lumbrel-Query !~ "&([a-z]+)=.*&\1=" &&
                !(req.http.X-Lumbrel-Query ~ "&video=" && req.http.X-Lumbrel-Query ~ "&audio=")) {
                set req.url = std.querysort(req.url);
            }
        }
        unset req.http.X-Lumbrel-Query;
    }
}

sub vcl_backend_response {
    # Past the max-age the origin gave, an answer is revalidated before it
    # is served again (no grace: a replaced movie is never sent stale), and
    # the object is kept so that the revalidation can be a conditional
    # request on its entity tag (304, no body) rather than a new fetch.
    set beresp.grace = 0s;
    set beresp.keep = 1d;
}
