%% Runs Erlang code in a separate `erl` of this build and collects what it prints, for cases
%% that watch standard error or the VM's exit status.
-module(tc_child).
-export([eval/1, eval/2]).

eval(Expr) -> eval(Expr, 60000).

%% Returns {ExitStatus, Output} with standard error merged into the output.
eval(Expr, Timeout) ->
    Erl = os:find_executable("erl"),
    Ebin = filename:dirname(code:which(?MODULE)),
    Port = open_port({spawn_executable, Erl},
                     [{args, ["-noshell", "-pa", Ebin, "-eval", Expr]},
                      exit_status, stderr_to_stdout, binary]),
    collect(Port, [], Timeout).

collect(Port, Acc, Timeout) ->
    receive
        {Port, {data, Data}} -> collect(Port, [Data | Acc], Timeout);
        {Port, {exit_status, Status}} -> {Status, iolist_to_binary(lists:reverse(Acc))}
    after Timeout ->
        catch port_close(Port),
        {timeout, iolist_to_binary(lists:reverse(Acc))}
    end.
