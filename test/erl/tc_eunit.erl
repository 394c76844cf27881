%% Runs one EUnit suite inside this VM and halts with its verdict, for ctest.
-module(tc_eunit).
-export([run/1]).

run(Suite) ->
    Status = try eunit:test(Suite, [verbose]) of
                 ok -> 0;
                 _ -> 1
             catch Class:Reason:Stack ->
                 io:format(standard_error, "~p:~p~n~p~n", [Class, Reason, Stack]),
                 2
             end,
    release_resources(),
    halt(Status).

%% Drops what dead test processes left and runs the pending resource destructors, so a leak
%% checker at exit sees only what native code really lost.
release_resources() ->
    [erlang:garbage_collect(P) || P <- processes()],
    _ = erts_debug:set_internal_state(available_internal_state, true),
    ok = erts_debug:set_internal_state(wait, deallocations).
