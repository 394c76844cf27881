%% Test-only control of the card kit stand-in (native module "dtapi_rig").
-module(dtapi_rig).
-on_load(init/0).
-export([load_rig/1, default_rig/0, manual_clock/0, real_clock/0, advance_us/1,
         inject/6, clear_faults/0, call_log/0, clear_log/0, set_lock/4, raise_flags/3,
         set_status/3, feed/3, generator/5, take_sent/2, inspect/2, result_name/1]).
-export([fresh/1, calls/0]).

init() -> erlang:load_nif(tc_nif:path("dtapi_rig"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
load_rig(_) -> ?NIF.
default_rig() -> ?NIF.
manual_clock() -> ?NIF.
real_clock() -> ?NIF.
advance_us(_) -> ?NIF.
inject(_, _, _, _, _, _) -> ?NIF.
clear_faults() -> ?NIF.
call_log() -> ?NIF.
clear_log() -> ?NIF.
set_lock(_, _, _, _) -> ?NIF.
raise_flags(_, _, _) -> ?NIF.
set_status(_, _, _) -> ?NIF.
feed(_, _, _) -> ?NIF.
generator(_, _, _, _, _) -> ?NIF.
take_sent(_, _) -> ?NIF.
inspect(_, _) -> ?NIF.
result_name(_) -> ?NIF.

%% A fresh rig from Text with no faults and an empty call log; the clock is left as it is.
fresh(Text) ->
    ok = load_rig(Text),
    ok = clear_faults(),
    ok = clear_log().

%% The names of the logged calls, oldest first.
calls() -> [Call || {Call, _, _, _} <- call_log()].
