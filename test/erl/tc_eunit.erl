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
    halt(Status).
