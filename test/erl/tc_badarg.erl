%% Arguments of the wrong kind for native functions, driven by a table per module.
%%
%% A row names a call that works, then for argument positions the terms that replace that
%% argument and the answer each must give:
%%   {Label, Fun, GoodArgs, [{Position, Values, Expect}]}
%% Fun takes the argument list. Values is {all_but, Kinds} (every term of values/0 whose kind
%% is not listed) or an explicit list of terms. Expect is one of
%%   badarg             the call raises badarg
%%   {reply, Term}      the call returns Term
%%   {task, Term}       the call returns {ref, Ref} and {Ref, Term} arrives at the test process
%%   {reply_of, F}      the call returns F(Value)
%%   {task_of, F}       the task's result is F(Value)
%%   refused            any documented refusal: badarg, {error, _}, {bad_option, _, _}, false,
%%                      {ok, {error, _}, Info}, or a task whose result is one of those
%%   survives           any answer at all: the call returns or raises, in time
%% Arguments and values may be {fixture, Name}: the term Setup() made under Name, in the test's
%% own process (task replies go to the process that made the resource); Cleanup(Fixtures) runs
%% after the test.
%% Every call runs in a process of its own with a generous timeout, so a hang fails the case
%% rather than the suite. One EUnit test per row and position.
-module(tc_badarg).
-export([values/0, values/1, tests/1, tests/2, tests/3, outcome/2]).

-define(CALL_TIMEOUT, 60000).

%% Terms of every kind a host can pass by mistake, each with its kind.
values() ->
    [{atom, foo}, {atom, undefined}, {int, -1}, {int, -(1 bsl 31) - 1}, {int, 1 bsl 32},
     {int, 1 bsl 64}, {int, -(1 bsl 64)}, {float, 1.5}, {float, -0.0},
     {binary, <<>>}, {binary, <<1, 2, 3>>}, {list, [1 | 2]}, {list, "zz9"}, {list, []},
     {map, #{}}, {map, #{size => <<"x">>, fps => 1.5, filter_spec => 7, b => foo}},
     {tuple, {1, 2, 3}}, {pid, self()}, {ref, make_ref()}, {'fun', fun() -> ok end}].

values({all_but, Kinds}) -> [V || {K, V} <- values(), not lists:member(K, Kinds)];
values(List) when is_list(List) -> List.

tests(Rows) -> tests(fun() -> #{} end, Rows).

tests(Setup, Rows) -> tests(Setup, fun(_) -> ok end, Rows).

tests(Setup, Cleanup, Rows) ->
    [{lists:flatten(io_lib:format("~s arg ~B", [Label, Pos])), {timeout, 600, fun() ->
         Fx = Setup(),
         try
             Args = [resolve(Fx, A) || A <- GoodArgs],
             [check(Fun, expected(Expect, V), replace(Args, Pos, V), V) || V <- [resolve(Fx, W) || W <- values(Values)]]
         after
             Cleanup(Fx)
         end
     end}} || {Label, Fun, GoodArgs, Checks} <- Rows, {Pos, Values, Expect} <- Checks].

resolve(Fx, {fixture, Name}) -> maps:get(Name, Fx);
resolve(_, Term) -> Term.

expected({reply_of, F}, V) -> {reply, F(V)};
expected({task_of, F}, V) -> {task, F(V)};
expected(Expect, _) -> Expect.

replace(Args, Pos, V) ->
    {Before, [_ | After]} = lists:split(Pos, Args),
    Before ++ [V | After].

check(Fun, Expect, Args, V) ->
    Outcome = outcome(Fun, Args),
    case accepts(Expect, Outcome) of
        true -> ok;
        false -> erlang:error({bad_answer, [{value, V}, {expected, Expect}, {got, Outcome}]})
    end.

%% {returned, Term} | {raised, Class, Reason} | timeout; a task reply is awaited here, as the
%% worker answers the process that made the resource.
outcome(Fun, Args) ->
    Self = self(),
    {Pid, MRef} = spawn_monitor(fun() ->
                                        Self ! {self(), try {returned, Fun(Args)}
                                                        catch C:R -> {raised, C, R}
                                                        end}
                                end),
    receive
        {Pid, Outcome} ->
            erlang:demonitor(MRef, [flush]),
            task_reply(Outcome);
        {'DOWN', MRef, process, Pid, Reason} -> {raised, exit, Reason}
    after ?CALL_TIMEOUT ->
        exit(Pid, kill),
        timeout
    end.

task_reply({returned, {ref, Ref}}) when is_reference(Ref) ->
    receive
        {Ref, Reply} -> {task, Reply}
    after ?CALL_TIMEOUT -> {task, timeout}
    end;
task_reply(Outcome) -> Outcome.

accepts(badarg, {raised, error, badarg}) -> true;
accepts({reply, Term}, {returned, Got}) -> Term =:= Got;
accepts({task, Term}, {task, Got}) -> Term =:= Got;
accepts(refused, {raised, error, badarg}) -> true;
accepts(refused, {returned, Term}) -> refusal(Term);
accepts(refused, {task, Term}) -> refusal(Term);
accepts(survives, {task, timeout}) -> false;
accepts(survives, {raised, exit, _}) -> false;
accepts(survives, Outcome) -> Outcome =/= timeout;
accepts(_, _) -> false.

refusal({error, _}) -> true;
refusal({error, _, _, _}) -> true;
refusal({bad_option, _, _}) -> true;
refusal({ok, {error, _}, Info}) when is_map(Info) -> true;  % a picture path failing after its arguments
refusal(false) -> true;
refusal(_) -> false.
