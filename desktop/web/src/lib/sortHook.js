// The sort of one list for a screen: read when the list key changes and
// again whenever a sort of that list is stored anywhere on the page.
import { useCallback, useEffect, useState } from 'react';
import { SORT_SET_EVENT, changeSort, readSort } from './sort.js';

export function useSort(listKey) {
  const [state, setState] = useState(() => ({ key: listKey, sort: readSort(listKey) }));
  const sort = state.key === listKey ? state.sort : readSort(listKey);

  useEffect(() => {
    setState({ key: listKey, sort: readSort(listKey) });
    const onSet = (e) => {
      if (e.detail === listKey) setState({ key: listKey, sort: readSort(listKey) });
    };
    window.addEventListener(SORT_SET_EVENT, onSet);
    return () => window.removeEventListener(SORT_SET_EVENT, onSet);
  }, [listKey]);

  const change = useCallback((next) => changeSort(listKey, next), [listKey]);
  return [sort, change];
}
