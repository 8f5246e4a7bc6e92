vcl 4.1;
# Varnish in front of several Apache servers with mod_lumbrel. Every origin
# serves the same movies (same bytes, same modification times), so any of
# them can answer a revalidation of what another one sent.
import directors;

backend origin1 { .host = "127.0.0.1"; .port = "8081"; }
backend origin2 { .host = "127.0.0.1"; .port = "8082"; }

sub vcl_init {
    new origins = directors.round_robin();
    origins.add_backend(origin1);
    origins.add_backend(origin2);
}

sub vcl_recv {
    set req.backend_hint = origins.backend();
}

sub vcl_backend_response {
    # Past the max-age the origin gave, an answer is revalidated before it
    # is served again (no grace: a replaced movie is never sent stale), and
    # the object is kept so that the revalidation can be a conditional
    # request on its entity tag (304, no body) rather than a new fetch.
    set beresp.grace = 0s;
    set beresp.keep = 1d;
}
