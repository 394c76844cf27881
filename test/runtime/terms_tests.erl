%% Frame terms and the Annex B conversions as the libraries hand them to the host.
-module(terms_tests).
-include_lib("eunit/include/eunit.hrl").

-define(P, runtime_probe).

encoded_frame_test_() ->
    [?_assertEqual({ok, frame, -3, 5, 0, <<1, 2>>}, ?P:encoded_frame(0, -3, 5, 0, <<1, 2>>)),
     ?_assertEqual({ok, keyframe, 1, 2, 1 bsl 63, <<>>}, ?P:encoded_frame(1, 1, 2, 1 bsl 63, <<>>))].

raw_frame_test() ->
    ?assertEqual({yuv, <<9>>, -1, 7, 1920, 1080}, ?P:raw_frame(<<9>>, -1, 7, 1920, 1080)).

mp4_to_annexb_test_() ->
    Cases = [
        {<<0, 0, 0, 2, 16#AA, 16#BB>>, {0, <<0, 0, 0, 1, 16#AA, 16#BB>>}},
        {<<0, 0, 0, 3, 16#AA, 16#BB>>, {1, <<0, 0, 0, 3, 16#AA, 16#BB>>}},
        {<<0, 0, 0, 1>>, {1, <<0, 0, 0, 1>>}},
        {<<0, 0, 0, 1, 16#AA, 0, 0>>, {0, <<0, 0, 0, 1, 16#AA, 0, 0>>}}
    ],
    [?_assertEqual(Expect, ?P:mp4_to_annexb(In)) || {In, Expect} <- Cases].

annexb_to_mp4_test_() ->
    Cases = [
        {<<0, 0, 0, 1, 16#67, 16#AA, 0, 0, 1, 16#68, 16#BB>>,
         <<0, 0, 0, 2, 16#67, 16#AA, 0, 0, 0, 2, 16#68, 16#BB>>},
        {<<0, 0, 1, 16#65, 0, 0, 0, 1, 16#41>>, <<0, 0, 0, 1, 16#65, 0, 0, 0, 1, 16#41>>},
        {<<1, 2, 3>>, <<>>},
        {<<>>, <<>>},
        {<<16#FF, 0, 0, 1, 9>>, <<0, 0, 0, 1, 9>>}
    ],
    [?_assertEqual(Expect, ?P:annexb_to_mp4(In)) || {In, Expect} <- Cases].

%% Many slices behind mixed start codes survive the round trip whole; the converted size is
%% exact even far beyond a thousand units.
round_trip_many_slices_test() ->
    rand:seed(exsss, {1, 2, 3}),
    Units = [unit(N) || N <- lists:seq(1, 3000)],
    AnnexB = iolist_to_binary([[code(N), U] || {N, U} <- lists:zip(lists:seq(1, 3000), Units)]),
    Mp4 = ?P:annexb_to_mp4(AnnexB),
    ?assertEqual(iolist_to_binary([[<<(byte_size(U)):32>>, U] || U <- Units]), Mp4),
    {0, Back} = ?P:mp4_to_annexb(Mp4),
    ?assertEqual(iolist_to_binary([[<<0, 0, 0, 1>>, U] || U <- Units]), Back).

code(N) when N rem 2 =:= 0 -> <<0, 0, 1>>;
code(_) -> <<0, 0, 0, 1>>.

%% A NAL unit payload without start-code emulation: no two zeros in a row, not ending in 0.
unit(N) ->
    Len = 1 + rand:uniform(40),
    Body = << <<(1 + rand:uniform(254))>> || _ <- lists:seq(1, Len) >>,
    <<(N rem 31 + 1), Body/binary>>.
