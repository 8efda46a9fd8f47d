// `\q` is no escape; the macro reports it as well as the compiler.
wlgen_macros::generate_client_code!(("bad\q.xml"));
