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
                     [{args, schedulers() ++ ["-noshell", "-pa", Ebin, "-eval", Expr]}, {env, child_env()},
                      exit_status, stderr_to_stdout, binary]),
    collect(Port, [], Timeout).

schedulers() ->
    case os:getenv("TC_ERL_SCHEDULERS") of
        false -> [];
        N -> ["+S", N]
    end.

%% A child halts with its resources alive on purpose: under the sanitizer build its exit is
%% not a place to look for leaks.
child_env() ->
    case os:getenv("ASAN_OPTIONS") of
        false -> [];
        Options -> [{"ASAN_OPTIONS", lists:flatten(string:replace(Options, "detect_leaks=1", "detect_leaks=0", all))}]
    end.

collect(Port, Acc, Timeout) ->
    receive
        {Port, {data, Data}} -> collect(Port, [Data | Acc], Timeout);
        {Port, {exit_status, Status}} -> {Status, iolist_to_binary(lists:reverse(Acc))}
    after Timeout ->
        %% A hung child would outlive the suite: closing its pipe does not end an erl -noshell.
        case erlang:port_info(Port, os_pid) of
            {os_pid, Pid} -> os:cmd("kill -9 " ++ integer_to_list(Pid));
            undefined -> ok
        end,
        catch port_close(Port),
        {timeout, iolist_to_binary(lists:reverse(Acc))}
    end.
