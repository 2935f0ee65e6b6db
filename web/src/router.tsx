// The console's client-side routes: a fixed list of page paths matched exactly, a fallback, and
// redirects. That is all the console asks of a router, so it has this small one of its own
// instead of a routing package that would be most of the shell's start-up code.
import {
  Children,
  createContext,
  isValidElement,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactElement,
  type ReactNode,
} from 'react';

export interface Location {
  pathname: string;
  search: string;
  hash: string;
}

interface NavigateOptions {
  replace?: boolean;
}

type NavigateFn = (to: string, options?: NavigateOptions) => void;

interface RouterState {
  location: Location;
  navigate: NavigateFn;
}

const RouterContext = createContext<RouterState | null>(null);

function useRouter(): RouterState {
  const r = useContext(RouterContext);
  if (!r) throw new Error('a route hook was used outside the router');
  return r;
}

function parse(to: string, from: Location): Location {
  const u = new URL(to, `http://console${from.pathname}`);
  return { pathname: u.pathname, search: u.search, hash: u.hash };
}

function current(): Location {
  return { pathname: location.pathname, search: location.search, hash: location.hash };
}

const href = (l: Location) => `${l.pathname}${l.search}${l.hash}`;

// The browser's address and history: back and forward come in as popstate.
export function BrowserRouter({ children }: { children: ReactNode }) {
  const [loc, setLoc] = useState<Location>(current);
  const at = useRef(loc);
  useEffect(() => {
    const back = () => {
      at.current = current();
      setLoc(at.current);
    };
    window.addEventListener('popstate', back);
    return () => window.removeEventListener('popstate', back);
  }, []);
  const navigate = useCallback<NavigateFn>((to, options) => {
    const next = parse(to, at.current);
    if (options?.replace) history.replaceState(null, '', href(next));
    else history.pushState(null, '', href(next));
    at.current = next;
    setLoc(next);
  }, []);
  const value = useMemo(() => ({ location: loc, navigate }), [loc, navigate]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

// A history of its own, for rendering a page outside the browser (the build's style extraction).
export function MemoryRouter({ initialEntries = ['/'], children }: { initialEntries?: string[]; children: ReactNode }) {
  const [loc, setLoc] = useState<Location>(() => parse(initialEntries[initialEntries.length - 1], { pathname: '/', search: '', hash: '' }));
  const navigate = useCallback<NavigateFn>((to) => setLoc((from) => parse(to, from)), []);
  const value = useMemo(() => ({ location: loc, navigate }), [loc, navigate]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

interface RouteProps {
  // An exact path, or "*" for every path no other route takes.
  path: string;
  element: ReactNode;
}

// Only a description for Routes, which renders the element of the route that matches.
export function Route(_: RouteProps): ReactElement | null {
  return null;
}

export function Routes({ children }: { children: ReactNode }) {
  const { pathname } = useRouter().location;
  // "/llm/" is "/llm", as typed into the address bar.
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname;
  let fallback: ReactNode = null;
  let found: ReactNode = undefined;
  Children.forEach(children, (c) => {
    if (found !== undefined || !isValidElement<RouteProps>(c)) return;
    if (c.props.path === path) found = c.props.element;
    else if (c.props.path === '*') fallback = c.props.element;
  });
  return <>{found !== undefined ? found : fallback}</>;
}

export function Navigate({ to, replace }: { to: string; replace?: boolean }) {
  const { navigate } = useRouter();
  useEffect(() => navigate(to, { replace }), [navigate, to, replace]);
  return null;
}

export function useNavigate(): NavigateFn {
  return useRouter().navigate;
}

export function useLocation(): Location {
  return useRouter().location;
}

type ParamsInit = URLSearchParams | Record<string, string> | string;

export function useSearchParams(): [URLSearchParams, (next: ParamsInit, options?: NavigateOptions) => void] {
  const { location: loc, navigate } = useRouter();
  const params = useMemo(() => new URLSearchParams(loc.search), [loc.search]);
  const set = useCallback(
    (next: ParamsInit, options?: NavigateOptions) => {
      const q = new URLSearchParams(next).toString();
      navigate(`${loc.pathname}${q ? `?${q}` : ''}${loc.hash}`, options);
    },
    [navigate, loc.pathname, loc.hash],
  );
  return [params, set];
}
