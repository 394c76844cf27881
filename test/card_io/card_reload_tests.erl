%% Each card module loaded again over its library while a handle made under the old code lives,
%% then the handle collected, the old code purged and a new handle made on the same port. By an
%% upgrade (code:load_file over the loaded module) where the library has an upgrade hook: the
%% resource type must move to the new code, so the old handle keeps working; a type left with
%% the old code is freed by the VM under the library, which then dies. By a delete and a fresh
%% load, for every module: the type went with the deleted code, so the old handle is no longer
%% the new code's (badarg, or the module's argument error), yet its destructor still frees the port, and the load must not keep
%% pointing at that type. Each runs in a child VM on the default rig, as the fault kills it.
-module(card_reload_tests).
-include_lib("eunit/include/eunit.hrl").
-export([run/2]).

reload_test_() ->
    Cases = [{dvb_dektec, upgrade}, {dektec_matrix_out, upgrade}, {dektec_matrix_in, upgrade},
             {dektec_asi_out, delete}, {dvb_dektec, delete}, {dektec_matrix_out, delete},
             {dektec_matrix_in, delete}],
    [{timeout, 180, {atom_to_list(Mod) ++ " " ++ atom_to_list(How),
                     fun() -> in_child(Mod, How) end}}
     || {Mod, How} <- Cases].

in_child(Mod, How) ->
    Expr = io_lib:format("card_reload_tests:run(~p, ~p)", [Mod, How]),
    {Status, Out} = tc_child:eval(lists:flatten(Expr), 150000),
    ?assertEqual({0, true}, {Status, binary:match(Out, <<"reload ok">>) =/= nomatch}).

run(Mod, How) ->
    _ = erts_debug:set_internal_state(available_internal_state, true),
    Self = self(),
    {Holder, Mon} = spawn_monitor(fun() ->
                                          H = make(Mod),
                                          Self ! made,
                                          receive reloaded -> Self ! {used, catch use(Mod, H)} end
                                  end),
    receive made -> ok end,
    reload(Mod, How),
    Holder ! reloaded,
    receive {used, Used} -> old_handle(How, Used) end,
    receive {'DOWN', Mon, process, Holder, normal} -> ok end,
    collect(),
    _ = code:purge(Mod),
    {New, Mon2} = spawn_monitor(fun() -> ok = use(Mod, make(Mod)) end),
    receive {'DOWN', Mon2, process, New, normal} -> ok end,
    collect(),
    io:format("reload ok"),
    halt(0).

%% upgrade: the library's upgrade hook runs. delete: the module goes while a handle lives (its
%% library stays, holding the handle's type), then the load hook runs over the same library.
reload(Mod, upgrade) ->
    {module, Mod} = code:load_file(Mod);
reload(Mod, delete) ->
    true = code:delete(Mod),
    _ = code:purge(Mod),
    {module, Mod} = code:load_file(Mod).

old_handle(upgrade, ok) -> ok;
old_handle(delete, {'EXIT', {badarg, _}}) -> ok;
old_handle(delete, {error, {arg0_not_a_resource, _}}) -> ok;
old_handle(How, Answer) -> io:format("old handle after ~p: ~p~n", [How, Answer]), halt(1).

%% Handles die with their process; their destructors run before this returns.
collect() ->
    [erlang:garbage_collect(P) || P <- processes()],
    ok = erts_debug:set_internal_state(wait, deallocations).

%% The default rig: card 4000 transmits from port 1 into port 2; card 4002 is SDI.
make(dektec_asi_out) ->
    {ok, H} = dektec_asi_out:dt_attach_output(4000, 1, 8000000),
    H;
make(dvb_dektec) ->
    {ok, H} = dvb_dektec:dt_start_input0([{serial, 4000}, {port, 2}]),
    H;
make(dektec_matrix_out) ->
    {ok, H, _} = dektec_matrix_out:attach0(#{serial => 4002, port => 1, video_format => pal}, self()),
    H;
make(dektec_matrix_in) ->
    {ok, H} = dektec_matrix_in:attach0(4002, self()),
    H.

use(dektec_asi_out, H) -> dektec_asi_out:dt_close(H);
use(dvb_dektec, H) -> dvb_dektec:dt_stop_input0(H);
use(dektec_matrix_out, H) -> dektec_matrix_out:destroy0(H);
use(dektec_matrix_in, H) -> dektec_matrix_in:destroy0(H).
